#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/counted_string.h"

#include "platform/clock.h"
#include "run/journal.h"

namespace tallyrn {

// What a start does with the day once it holds the module's run lock and
// has read a journal it can act on: the one rule that the run follows and
// the inspector tells.
enum class DayStart {
  kRepeat,            // today's night is done: refused as already run (exit 2)
  kContradiction,     // the roster disagrees with the journal: stops (error 100) before anything changes
  kResume,            // today's unfinished night, at `record`
  kFinishThenNewDay,  // another day's shop under way, `record`, is finished; then a new day
  kNewDay,
};

struct StartDecision {
  DayStart action = DayStart::kNewDay;
  // kResume: the first record not handled; kFinishThenNewDay: the shop under
  // way; kContradiction: the record that disagrees.
  uint64_t record = 0;
  bool finish_first = false;  // kResume: a shop was left under way
  std::string why{};          // kContradiction: how the record disagrees
};

// The day's stamp: year + month + day in decimal (14 March 1995 is "2012").
CountedString DateStamp(const CalendarDate& date);

// Whether LASTTIME.DAT says the day's maintenance ran today: its first line
// (none: no file) is today's stamp and the file was written today
// (`modified`, its local date). The stamp repeats across dates (14 March
// and 13 April share one), so the stamp alone does not tell it.
bool StampedToday(const std::optional<std::string>& first_line, const CalendarDate& modified,
                  const CalendarDate& today);

// How the journal's record `recorded` disagrees with the roster's record
// of that number, whose handle is `handle` now: "" when it agrees.
std::string HandleDisagreement(const RecordProgress& recorded, const std::string& handle);

// Whether `day` is today's and its pass is not complete.
bool UnfinishedToday(const JournalDay* day, const CalendarDate& today);
// The shop another day's unfinished night left under way, if any: a start
// finishes it before it starts the new day.
const RecordProgress* LeftByAnotherDay(const JournalDay* day, const CalendarDate& today);

// The roster records whose handles DecideStart compares with the journal.
std::vector<uint64_t> RecordsToCompare(const JournalDay* day, const CalendarDate& today);

// The decision. `day`: the journal's day (none: no journal);
// `stamped_today`: LASTTIME.DAT holds today's stamp and was written today;
// `roster_count`: the roster's whole records; `handles`: the handle of each
// record RecordsToCompare names that the roster holds (a record the roster
// no longer holds is absent).
StartDecision DecideStart(const JournalDay* day, bool stamped_today, const CalendarDate& today, uint64_t roster_count,
                          const std::map<uint64_t, std::string>& handles);

}  // namespace tallyrn
