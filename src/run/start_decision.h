#pragma once

#include <cstdint>
#include <map>
#include <string>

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
