#include "run/start_decision.h"

#include "base/text.h"

namespace tallyrn {
namespace {

StartDecision Contradiction(uint64_t record, std::string why) {
  return StartDecision{DayStart::kContradiction, record, false, std::move(why)};
}

StartDecision Refusal(DayStart action, std::string why, const CalendarDate& later = {}) {
  return StartDecision{action, 0, false, std::move(why), later};
}

// How roster record `p.record` disagrees with what the journal recorded
// for it, or "".
std::string Disagreement(const RecordProgress& p, uint64_t roster_count,
                         const std::map<uint64_t, std::string>& handles) {
  if (p.record > roster_count) return "is no longer in the roster";
  const auto handle = handles.find(p.record);
  return handle == handles.end() ? "" : HandleDisagreement(p, handle->second);
}

// The first journaled record of `day` that the roster disagrees with;
// none when all agree. An earlier date's night finishes a shop that the
// roster no longer holds from the journal; today's night must find each of
// its records still in the roster.
std::optional<StartDecision> FirstDisagreement(const JournalDay& day, bool today, uint64_t roster_count,
                                               const std::map<uint64_t, std::string>& handles) {
  if (today && !day.progress.empty()) {
    // The last record handled or left under way is looked at first.
    const RecordProgress& last = day.progress.rbegin()->second;
    if (last.record > roster_count) return Contradiction(last.record, "is no longer in the roster");
  }
  for (const auto& [k, p] : day.progress) {
    if (!today && k > roster_count) continue;
    if (std::string why = Disagreement(p, roster_count, handles); !why.empty()) return Contradiction(k, why);
  }
  return std::nullopt;
}

}  // namespace

CountedString DateStamp(const CalendarDate& date) { return IntToStr(date.year + date.month + date.day); }

bool HoldsStamp(const StampFile& file, const CalendarDate& date) {
  return file.first_line.has_value() && CountedString(*file.first_line) == DateStamp(date);
}

bool StampedToday(const StampFile& file, const CalendarDate& today) {
  return HoldsStamp(file, today) && file.modified == today;
}

std::optional<CalendarDate> StampDatedAhead(const StampFile& file, const CalendarDate& today) {
  if (file.modified > today && HoldsStamp(file, file.modified)) return file.modified;
  return std::nullopt;
}

std::string HandleDisagreement(const RecordProgress& recorded, const std::string& handle) {
  return handle == recorded.handle ? "" : "has another handle than the journal recorded for it";
}

std::vector<uint64_t> RecordsToCompare(const JournalDay* day, const CalendarDate& today) {
  std::vector<uint64_t> records;
  if (day == nullptr || day->pass_complete || day->date > today) return records;
  for (const auto& [k, p] : day->progress) records.push_back(k);
  return records;
}

std::optional<StartDecision> RefusedStart(const JournalDay* day, const StampFile& stamp, const CalendarDate& today) {
  if (day != nullptr && day->date > today) {
    return Refusal(DayStart::kDateAhead, "the run journal holds the night of " + DateText(day->date), day->date);
  }
  if (day != nullptr && day->date == today) {
    // The journal tells whether today's night ran; LASTTIME.DAT's
    // modification time, which a file server's clock may stamp, does not.
    if (!day->pass_complete || !HoldsStamp(stamp, today)) return std::nullopt;
    return Refusal(DayStart::kRepeat, "the run journal holds today's night with its pass complete, and LASTTIME.DAT "
                                      "today's stamp");
  }
  // No journal of today: the modification date tells the stamp's dates apart.
  if (const std::optional<CalendarDate> later = StampDatedAhead(stamp, today)) {
    return Refusal(DayStart::kDateAhead,
                   "LASTTIME.DAT holds the stamp of " + DateText(*later) + ", the date it was written on", *later);
  }
  if (StampedToday(stamp, today)) {
    return Refusal(DayStart::kRepeat, "LASTTIME.DAT holds today's stamp and was written today");
  }
  return std::nullopt;
}

StartDecision DecideStart(const JournalDay* day, const StampFile& stamp, const CalendarDate& today,
                          uint64_t roster_count, const std::map<uint64_t, std::string>& handles) {
  if (std::optional<StartDecision> refused = RefusedStart(day, stamp, today)) return *refused;
  if (day == nullptr || day->pass_complete) return StartDecision{DayStart::kNewDay};
  // An unfinished night, today's or an earlier date's: it goes on at the
  // first record not handled, once the roster agrees with the journal.
  const bool of_today = day->date == today;
  if (std::optional<StartDecision> contradiction = FirstDisagreement(*day, of_today, roster_count, handles)) {
    return *contradiction;
  }
  return StartDecision{of_today ? DayStart::kResume : DayStart::kFinishThenNewDay, day->HandledThrough() + 1,
                       day->InFlight() != nullptr};
}

}  // namespace tallyrn
