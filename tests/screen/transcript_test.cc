/*
 * Renders a sparse screen as plain text: the empty row between stays as a line, trailing blanks
 * and rows go, and a blank screen gives an empty string.
 */
#include "screen/transcript.h"

#include <gtest/gtest.h>

namespace tallyrn {
namespace {

TEST(RenderTranscript, TrimsBlanksAndTrailingRows) {
  ScreenCells cells{};
  cells[0] = Cell{'H', 7};
  cells[1] = Cell{0xB0, 10};
  cells[2 * kScreenColumns + 3] = Cell{27, 7};
  cells[2 * kScreenColumns + 4] = Cell{0, 7};
  EXPECT_EQ(RenderTranscript(cells), "H\u2591\n\n   \u2190\n");
  EXPECT_EQ(RenderTranscript(ScreenCells{}), "");
}

}  // namespace
}  // namespace tallyrn
