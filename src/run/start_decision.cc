/*
 * Works out from the journal's day, the LASTTIME.DAT result and the roster what a start does,
 * touching no file or journal itself. A caller asks RecordsToCompare which records it must fetch
 * handles for, then passes those to DecideStart, which tests in order for a repeat, a resume,
 * another day's shop and a new day. Both go through UnfinishedToday and LeftByAnotherDay, so the
 * records fetched are the ones compared; a change to one selection must reach the other.
 */
#include "run/start_decision.h"

#include "base/text.h"

namespace tallyrn {
namespace {

StartDecision Contradiction(uint64_t record, std::string why) {
  return StartDecision{DayStart::kContradiction, record, false, std::move(why)};
}

// How roster record `p.record` disagrees with what the journal recorded
// for it, or "".
std::string Disagreement(const RecordProgress& p, uint64_t roster_count,
                         const std::map<uint64_t, std::string>& handles) {
  if (p.record > roster_count) return "is no longer in the roster";
  // A record with no entry in `handles` counts as agreeing, so the check is only as complete as
  // the map the caller fills.
  const auto handle = handles.find(p.record);
  return handle == handles.end() ? "" : HandleDisagreement(p, handle->second);
}

}  // namespace

CountedString DateStamp(const CalendarDate& date) { return IntToStr(date.year + date.month + date.day); }

bool StampedToday(const std::optional<std::string>& first_line, const CalendarDate& modified,
                  const CalendarDate& today) {
  return first_line.has_value() && CountedString(*first_line) == DateStamp(today) && modified == today;
}

std::string HandleDisagreement(const RecordProgress& recorded, const std::string& handle) {
  return handle == recorded.handle ? "" : "has another handle than the journal recorded for it";
}

bool UnfinishedToday(const JournalDay* day, const CalendarDate& today) {
  return day != nullptr && day->date == today && !day->pass_complete;
}

const RecordProgress* LeftByAnotherDay(const JournalDay* day, const CalendarDate& today) {
  if (day == nullptr || day->pass_complete || UnfinishedToday(day, today)) return nullptr;
  return day->InFlight();
}

std::vector<uint64_t> RecordsToCompare(const JournalDay* day, const CalendarDate& today) {
  std::vector<uint64_t> records;
  if (UnfinishedToday(day, today)) {
    for (const auto& [k, p] : day->progress) records.push_back(k);
  } else if (const RecordProgress* left = LeftByAnotherDay(day, today)) {
    records.push_back(left->record);
  }
  return records;
}

StartDecision DecideStart(const JournalDay* day, bool stamped_today, const CalendarDate& today, uint64_t roster_count,
                          const std::map<uint64_t, std::string>& handles) {
  const bool unfinished_today = UnfinishedToday(day, today);
  // An unfinished pass outranks the stamp: with both present the night is resumed, not refused.
  if (stamped_today && !unfinished_today) return StartDecision{DayStart::kRepeat};
  if (unfinished_today) {
    // The last record handled or left under way must still be in the
    // roster; then each journaled record must be the one recorded.
    if (!day->progress.empty()) {
      // Testing the last record first decides which one is reported: with a roster of 5 and
      // records 6 and 7 journaled, this names 7 where the loop would name 6.
      const RecordProgress& last = day->progress.rbegin()->second;
      if (last.record > roster_count) return Contradiction(last.record, "is no longer in the roster");
      for (const auto& [k, p] : day->progress) {
        if (std::string why = Disagreement(p, roster_count, handles); !why.empty()) return Contradiction(k, why);
      }
    }
    // Handled through 4 resumes at 5; an empty progress map skips the checks above and still
    // resumes.
    return StartDecision{DayStart::kResume, day->HandledThrough() + 1, day->InFlight() != nullptr, ""};
  }
  if (const RecordProgress* left = LeftByAnotherDay(day, today)) {
    // A record the roster no longer holds is finished from the journal.
    if (left->record <= roster_count) {
      if (std::string why = Disagreement(*left, roster_count, handles); !why.empty()) {
        return Contradiction(left->record, why);
      }
    }
    return StartDecision{DayStart::kFinishThenNewDay, left->record, false, ""};
  }
  return StartDecision{DayStart::kNewDay};
}

}  // namespace tallyrn
