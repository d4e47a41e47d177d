#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/counted_string.h"

#include "economy/records.h"
#include "platform/clock.h"
#include "run/journal.h"
#include "run/run_lock.h"

namespace tallyrn {

// The exit code of a start refused because the journal or LASTTIME.DAT is
// dated after today (this machine's clock or time zone behind the one that
// ran that night). It is the code of a start refused for another run under
// way (sysexits' EX_TEMPFAIL): a start once that date has come is not
// refused for it, so a scheduler's retry mends it.
inline constexpr int kExitDateAhead = kExitRunning;

// What a start does with the day once it holds the module's run lock and
// has read a journal it can act on: the one rule that the run follows and
// the inspector tells.
enum class DayStart {
  kRepeat,            // today's night is done: refused as already run (exit 2)
  kDateAhead,         // the journal or LASTTIME.DAT is of a later date: refused (kExitDateAhead)
  kContradiction,     // the roster disagrees with the journal: stops (error 100) before anything changes
  kResume,            // today's unfinished night, at `record`
  kFinishThenNewDay,  // an earlier date's unfinished night is resumed at `record` and finished; then a new day
  kNewDay,
};

struct StartDecision {
  DayStart action = DayStart::kNewDay;
  // kResume and kFinishThenNewDay: the first record not handled;
  // kContradiction: the record that disagrees.
  uint64_t record = 0;
  bool finish_first = false;  // kResume, kFinishThenNewDay: `record` was left under way
  // kContradiction: how the record disagrees; kRepeat: what tells that
  // today's night is done; kDateAhead: which file holds which later date.
  std::string why{};
  CalendarDate later{};  // kDateAhead: the file's date
};

// LASTTIME.DAT as a start finds it.
struct StampFile {
  std::optional<std::string> first_line;  // none: no file
  CalendarDate modified;                  // the local date of its modification time
};

// The day's stamp: year + month + day in decimal (14 March 1995 is "2012").
CountedString DateStamp(const CalendarDate& date);

// Whether LASTTIME.DAT holds `date`'s stamp, whenever it was written.
bool HoldsStamp(const StampFile& file, const CalendarDate& date);
// Whether LASTTIME.DAT holds today's stamp and was written today. The stamp
// repeats across dates (14 March and 13 April share one), so the stamp alone
// does not tell that the night ran today.
bool StampedToday(const StampFile& file, const CalendarDate& today);
// The date after today that LASTTIME.DAT tells, if any: its modification
// date, when that is after today and the file holds that date's stamp, as a
// night of that date leaves it. Another stamp in a file of a later date
// (copied, restored, touched) tells no night's date.
std::optional<CalendarDate> StampDatedAhead(const StampFile& file, const CalendarDate& today);

// Reads `n` bytes of the roster at `offset`, all of them or none (the run
// through its checked file layer, the inspector from the bytes it read).
using RosterRead = std::function<void(uint64_t offset, char* buffer, size_t n)>;

// A roster record that the journal's unfinished night holds, as the start
// finds it.
struct StartRecord {
  std::string handle;  // the record's Handle as the roster holds it
  // A done record whose write-back a disk lost, or left sectors of zeros
  // in, with the handle the journal recorded: the record the start writes
  // back, from what the journal holds. Only these are kept whole, so that a
  // long night's start holds no copy of the roster.
  std::optional<ShopPlayerRec> restore;
};

// The roster records that the journal's unfinished night (today's or an
// earlier date's) holds and the roster, of `roster_count` whole records,
// still holds, each read once through `read`. None for any other journal.
std::map<uint64_t, StartRecord> ReadStartRecords(const JournalDay* day, const CalendarDate& today,
                                                 uint64_t roster_count, const RosterRead& read);

// The refusals, which need no roster: a journal of a later date (whatever
// LASTTIME.DAT holds); a journal of today whose pass is complete while
// LASTTIME.DAT holds today's stamp (deleting the file asks for another
// day); and, where no journal of today stands, LASTTIME.DAT dated after
// today (StampDatedAhead) or stamped today (StampedToday). Returns
// kDateAhead or kRepeat, or none.
std::optional<StartDecision> RefusedStart(const JournalDay* day, const StampFile& stamp, const CalendarDate& today);

// The decision. `day`: the journal's day (none: no journal); `stamp`:
// LASTTIME.DAT; `roster_count`: the roster's whole records; `records`: what
// ReadStartRecords found of them, whose handles are compared with the
// journal's (a record absent from `records` is not compared).
StartDecision DecideStart(const JournalDay* day, const StampFile& stamp, const CalendarDate& today,
                          uint64_t roster_count, const std::map<uint64_t, StartRecord>& records);

}  // namespace tallyrn
