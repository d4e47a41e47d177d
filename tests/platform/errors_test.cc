#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/cp437.h"
#include "platform/transcript.h"

namespace tallyrn {
namespace {

TEST(ErrorNumberFor, Table) {
  struct Case {
    int err;
    Direction direction;
    bool directory_missing;
    int number;
  };
  const Case cases[] = {
      {ENOENT, Direction::kOther, false, 2},  {ENOENT, Direction::kOther, true, 3},
      {ENOTDIR, Direction::kOther, false, 3}, {ENAMETOOLONG, Direction::kOther, false, 3},
      {ELOOP, Direction::kOther, false, 3},   {EMFILE, Direction::kOther, false, 4},
      {ENFILE, Direction::kOther, false, 4},  {EACCES, Direction::kOther, false, 5},
      {EPERM, Direction::kOther, false, 5},   {EROFS, Direction::kWrite, false, 5},
      {EISDIR, Direction::kOther, false, 5},  {ETXTBSY, Direction::kWrite, false, 5},
      {ENOSPC, Direction::kWrite, false, 101}, {EDQUOT, Direction::kWrite, false, 101},
      {EFBIG, Direction::kWrite, false, 101}, {EIO, Direction::kRead, false, 100},
      {EIO, Direction::kWrite, false, 101},   {EBUSY, Direction::kOther, false, EBUSY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorNumberFor(c.err, c.direction, c.directory_missing), c.number) << "errno " << c.err;
  }
}

TEST(Cp437Glyph, Table) {
  EXPECT_EQ(Cp437Glyph(0), " ");
  EXPECT_EQ(Cp437Glyph(1), "\u263A");
  EXPECT_EQ(Cp437Glyph(27), "\u2190");
  EXPECT_EQ(Cp437Glyph(31), "\u25BC");
  EXPECT_EQ(Cp437Glyph('A'), "A");
  EXPECT_EQ(Cp437Glyph(127), "\u2302");
  EXPECT_EQ(Cp437Glyph(128), "\u00C7");
  EXPECT_EQ(Cp437Glyph(176), "\u2591");
  EXPECT_EQ(Cp437Glyph(178), "\u2593");
  EXPECT_EQ(Cp437Glyph(219), "\u2588");
  EXPECT_EQ(Cp437Glyph(254), "\u25A0");
  EXPECT_EQ(Cp437Glyph(255), "\u00A0");
}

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
