#include "screen/transcript.h"

#include "screen/cp437.h"

namespace tallyrn {
namespace {

bool IsBlank(const Cell& cell) { return cell.ch == ' ' || cell.ch == 0; }

// The number of cells of row `row` (from 1) up to its last one that is not blank.
int RowLength(const ScreenCells& cells, int row) {
  int end = kScreenColumns;
  while (end > 0 && IsBlank(cells[(row - 1) * kScreenColumns + end - 1])) --end;
  return end;
}

}  // namespace

int LastRowInUse(const ScreenCells& cells) {
  int row = kScreenRows;
  while (row > 0 && RowLength(cells, row) == 0) --row;
  return row;
}

std::string RenderTranscript(const ScreenCells& cells) {
  std::string text;
  const int last = LastRowInUse(cells);
  for (int row = 1; row <= last; ++row) {
    const int length = RowLength(cells, row);
    for (int column = 0; column < length; ++column) text += Cp437Glyph(cells[(row - 1) * kScreenColumns + column].ch);
    text += '\n';
  }
  return text;
}

}  // namespace tallyrn
