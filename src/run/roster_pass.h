#pragma once

#include <cstdint>

#include "run/journal.h"
#include "run/night_state.h"

namespace tallyrn {

// Where the progress bar and the percentage of row 3 go for a roster of
// `count` records. Up to 73 records each has its own cell from column 3;
// a longer roster shares 73 cells (columns 3 to 75).
struct BarLayout {
  uint64_t count;

  int Cells() const;
  // The column of record k's cell (k from 1).
  int ColumnOf(uint64_t k) const;
  int PercentColumn() const;
};

// The percentage shown after record k of `count`: k / count * 100 in
// floating point, to the nearest whole number, an exact half going up.
int Percentage(uint64_t k, uint64_t count);

// The pass over the roster: reads each record, shows it and its progress,
// and hands a Fast-Food shop's record to its day (fast_food_day.h), each
// record followed by its pause. `earlier` is what the journal holds of the
// night's earlier runs (an empty day for a night begun now): the records
// they handled are shown, not settled again, and a day one of them left
// under way is finished.
void RunRosterPass(NightState& night, const JournalDay& earlier);

}  // namespace tallyrn
