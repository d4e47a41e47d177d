#pragma once

#include <cstdint>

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

}  // namespace tallyrn
