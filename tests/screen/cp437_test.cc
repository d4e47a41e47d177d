/*
 * Checks the UTF-8 text that Cp437Glyph returns for chosen bytes: both ends of the range, glyphs
 * at control-code positions, plain ASCII and block characters. Byte 0 must come out as a space.
 */
#include "screen/cp437.h"

#include <gtest/gtest.h>

namespace tallyrn {
namespace {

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

}  // namespace
}  // namespace tallyrn
