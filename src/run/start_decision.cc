#include "run/start_decision.h"

#include <algorithm>

#include "base/text.h"
#include "hostgame/sectors.h"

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
                         const std::map<uint64_t, StartRecord>& records) {
  if (p.record > roster_count) return "is no longer in the roster";
  const auto found = records.find(p.record);
  if (found == records.end() || found->second.handle == p.handle) return "";
  return "has another handle than the journal recorded for it";
}

// A roster record as read, and the same with the parts that lie in
// sectors of the roster reading all zeros put back from the record as the
// night wrote it back: a disk that lost an interrupted write can leave a
// sector so, and no program writes a whole sector of zeros over the
// records.
struct ReadRecord {
  ShopPlayerRec shop;
  ShopPlayerRec mended;
  bool put_back = false;  // `mended` differs from `shop`
};

// Roster record `k` of `roster_count`, mended from `written` ("" for none).
ReadRecord ReadPuttingBackZeroedSectors(uint64_t k, uint64_t roster_count, const std::string& written,
                                        const RosterRead& read) {
  // The sectors the record lies in are read whole: a zeroed one is told by
  // its neighbours' bytes in it too.
  const uint64_t start = (k - 1) * ShopPlayerRec::kSize;
  const uint64_t end = start + ShopPlayerRec::kSize;
  const uint64_t from = start / kSectorBytes * kSectorBytes;
  const uint64_t to = std::min(roster_count * ShopPlayerRec::kSize, (end + kSectorBytes - 1) / kSectorBytes * kSectorBytes);
  std::string window(to - from, '\0');
  read(from, window.data(), window.size());
  ReadRecord record;
  std::copy_n(window.begin() + static_cast<std::ptrdiff_t>(start - from), ShopPlayerRec::kSize,
              record.shop.bytes.begin());
  record.mended = record.shop;
  if (written.size() != ShopPlayerRec::kSize) return record;
  for (uint64_t sector = from; sector < to; sector += kSectorBytes) {
    const uint64_t sector_end = std::min(sector + kSectorBytes, to);
    if (!AllZero(std::string_view(window).substr(sector - from, sector_end - sector))) continue;
    const uint64_t piece = std::max(sector, start) - start;
    const uint64_t piece_end = std::min(sector_end, end) - start;
    if (AllZero(std::string_view(written).substr(piece, piece_end - piece))) continue;
    std::copy(written.begin() + piece, written.begin() + piece_end, record.mended.bytes.begin() + piece);
    record.put_back = true;
  }
  return record;
}

// Roster record `p.record` as the start finds it. A done record is
// restored when its DayCount is from before that day, or when sectors of it
// read as zeros and, put back, it holds the day's DayCount; each only with
// the handle the journal recorded. Only DayCount differs between the
// record and its write-back, and it lies at an even offset of a record of
// even size, so no sector boundary splits it: a torn write-back shows it
// old or new.
StartRecord ReadStartRecord(const RecordProgress& p, uint64_t roster_count, const RosterRead& read) {
  const bool done = p.complete && p.shop.has_value();
  ReadRecord record = ReadPuttingBackZeroedSectors(p.record, roster_count, done ? p.shop->roster_record : "", read);
  const StartRecord as_read{record.shop.Handle().str(), std::nullopt};
  if (!done || record.mended.Handle().str() != p.handle) return as_read;
  const uint16_t day_count = p.shop->day_count;
  const bool lost = static_cast<uint16_t>(record.mended.DayCount() + 1) == day_count;
  if (!lost && !(record.put_back && record.mended.DayCount() == day_count)) return as_read;
  record.mended.SetDayCount(day_count);
  return StartRecord{record.mended.Handle().str(), record.mended};
}

// The first journaled record of `day` that the roster disagrees with;
// none when all agree. An earlier date's night finishes a shop that the
// roster no longer holds from the journal; today's night must find each of
// its records still in the roster.
std::optional<StartDecision> FirstDisagreement(const JournalDay& day, bool today, uint64_t roster_count,
                                               const std::map<uint64_t, StartRecord>& records) {
  if (today && !day.progress.empty()) {
    // The last record handled or left under way is looked at first.
    const RecordProgress& last = day.progress.rbegin()->second;
    if (last.record > roster_count) return Contradiction(last.record, "is no longer in the roster");
  }
  for (const auto& [k, p] : day.progress) {
    if (!today && k > roster_count) continue;
    if (std::string why = Disagreement(p, roster_count, records); !why.empty()) return Contradiction(k, why);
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

std::map<uint64_t, StartRecord> ReadStartRecords(const JournalDay* day, const CalendarDate& today,
                                                 uint64_t roster_count, const RosterRead& read) {
  std::map<uint64_t, StartRecord> records;
  if (day == nullptr || day->pass_complete || day->date > today) return records;
  for (const auto& [k, p] : day->progress) {
    if (k <= roster_count) records.emplace(k, ReadStartRecord(p, roster_count, read));
  }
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
                          uint64_t roster_count, const std::map<uint64_t, StartRecord>& records) {
  if (std::optional<StartDecision> refused = RefusedStart(day, stamp, today)) return *refused;
  if (day == nullptr || day->pass_complete) return StartDecision{DayStart::kNewDay};
  // An unfinished night, today's or an earlier date's: it goes on at the
  // first record not handled, once the roster agrees with the journal.
  const bool of_today = day->date == today;
  if (std::optional<StartDecision> contradiction = FirstDisagreement(*day, of_today, roster_count, records)) {
    return *contradiction;
  }
  return StartDecision{of_today ? DayStart::kResume : DayStart::kFinishThenNewDay, day->HandledThrough() + 1,
                       day->InFlight() != nullptr};
}

}  // namespace tallyrn
