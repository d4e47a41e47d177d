/*
 * Writes coded text to a fresh Console and reads back its cells, colours and cursor. A code is
 * "@X" and two digits, background then foreground, and takes no cell. Columns and rows count from
 * 1 on a screen of 80 by 25, and text starts out in attribute 7.
 */
#include "screen/writers.h"

#include <gtest/gtest.h>

#include "platform/console.h"
#include "support/harness.h"

namespace tallyrn {
namespace {

class WritersTest : public ::testing::Test {
 protected:
  // Declared before the console that is built from it, so it also outlives it.
  testing::TestBreak operator_break;
  Console console{operator_break};

  std::string Text(int column, int row, int n) const {
    std::string t;
    for (int i = 0; i < n; ++i) t += static_cast<char>(console.At(column + i, row).ch);
    return t;
  }
};

TEST_F(WritersTest, LineWithLeadingBlanksAndRedText) {
  // Two blanks in the old colour and 16 red characters fill columns 1 to 18.
  WriteCodedLine(console, "  @X04FATAL ERROR!!!!!");
  EXPECT_EQ(Text(1, 1, 18), "  FATAL ERROR!!!!!");
  EXPECT_EQ(console.At(1, 1).attr, 7);
  EXPECT_EQ(console.At(2, 1).attr, 7);
  for (int c = 3; c <= 18; ++c) EXPECT_EQ(console.At(c, 1).attr, 4) << "column " << c;
  EXPECT_EQ(console.At(19, 1).ch, ' ');
  EXPECT_EQ(console.WhereX(), 1);
  EXPECT_EQ(console.WhereY(), 2);
}

TEST_F(WritersTest, ColourCodes) {
  struct Case {
    const char* text;
    uint8_t attr;
  };
  // The attribute is background * 16 + foreground: "1E" gives 1 * 16 + 14 = 30.
  const Case cases[] = {
      {"@X1Eab", 30},      // yellow on blue
      {"@Xa5a", 5},        // lower-case digit leaves the background
      {"@@@@a", 7},        // four "@" are one code that changes nothing
      {"@XZZa", 7},        // neither digit is one
      {"@X0Aa@X04", 10},   // a code at the end shows nothing
  };
  for (const Case& c : cases) {
    console.ClearScreen();
    WriteCoded(console, c.text);
    EXPECT_EQ(console.At(1, 1).ch, 'a') << c.text;
    EXPECT_EQ(console.At(1, 1).attr, c.attr) << c.text;
    // Each text has at least five characters, so index 5 is at worst the terminating zero; a
    // shorter case would read past it.
    EXPECT_EQ(console.At(2, 1).ch, c.text[5] == 'b' ? 'b' : ' ') << c.text;
  }
}

TEST_F(WritersTest, CodeAtTheEndReadsNothingBeyond) {
  // A whole code takes four characters; the two left here are swallowed without being shown.
  WriteCodedLine(console, "x@X");
  EXPECT_EQ(Text(1, 1, 2), "x ");
  EXPECT_EQ(console.WhereY(), 2);
}

TEST_F(WritersTest, OnlyACodeStillEndsTheLine) {
  WriteCodedLine(console, "@X0F");
  EXPECT_EQ(console.At(1, 1).ch, ' ');
  EXPECT_EQ(console.WhereY(), 2);
}

TEST_F(WritersTest, EmptyTextChangesNothingButTheMoveOfWriteCodedAt) {
  console.GotoXY(5, 5);
  WriteCoded(console, "");
  // Empty text does not even end the line, unlike a text that holds only a code.
  WriteCodedLine(console, "");
  EXPECT_EQ(console.WhereX(), 5);
  EXPECT_EQ(console.WhereY(), 5);
  WriteCodedAt(console, 9, 7, "");
  EXPECT_EQ(console.WhereX(), 9);
  EXPECT_EQ(console.WhereY(), 7);
}

TEST_F(WritersTest, WriteCodedRunsOnButCursorStopsAtColumn80) {
  console.GotoXY(79, 3);
  WriteCoded(console, "abc");
  EXPECT_EQ(console.At(79, 3).ch, 'a');
  EXPECT_EQ(console.At(80, 3).ch, 'b');
  EXPECT_EQ(console.At(1, 4).ch, 'c');
  // Three characters from column 79 would put the cursor at 82; it is held at 80 on its own row.
  EXPECT_EQ(console.WhereX(), 80);
  EXPECT_EQ(console.WhereY(), 3);
}

TEST_F(WritersTest, ControlBytesAreGlyphsAndMoveNothing) {
  WriteCoded(console, "\r\n\t\a");
  EXPECT_EQ(Text(1, 1, 4), "\r\n\t\a");
  EXPECT_EQ(console.WhereX(), 5);
  EXPECT_EQ(console.WhereY(), 1);
}

TEST_F(WritersTest, WriteCodedAtOffScreenWritesAtTheCursor) {
  // One step outside each edge: columns run from 1 to 80, rows from 1 to 25.
  const std::pair<int, int> off[] = {{0, 5}, {81, 5}, {5, 0}, {5, 26}};
  for (auto [x, y] : off) {
    console.ClearScreen();
    console.GotoXY(4, 6);
    WriteCodedAt(console, static_cast<uint8_t>(x), static_cast<uint8_t>(y), "hi");
    EXPECT_EQ(Text(4, 6, 2), "hi") << x << "," << y;
    EXPECT_EQ(console.WhereX(), 1);
    EXPECT_EQ(console.WhereY(), 7);
  }
}

TEST_F(WritersTest, LineOnTheLastRowScrollsTheScreen) {
  WriteCodedAt(console, 1, 1, "top");
  WriteCodedAt(console, 1, 25, "@X0Abottom");
  EXPECT_EQ(Text(1, 24, 6), "bottom");
  EXPECT_EQ(console.At(1, 24).attr, 10);
  EXPECT_EQ(Text(1, 25, 6), "      ");
  // The row scrolled in has the default colour, not the 10 of the text just written.
  EXPECT_EQ(console.At(1, 25).attr, 7);
  EXPECT_NE(Text(1, 1, 3), "top");
  EXPECT_EQ(console.WhereX(), 1);
  EXPECT_EQ(console.WhereY(), 25);
}

TEST_F(WritersTest, TextPastTheLastCellIsDropped) {
  console.GotoXY(79, 25);
  WriteCoded(console, "abcd");
  EXPECT_EQ(console.At(79, 25).ch, 'a');
  EXPECT_EQ(console.At(80, 25).ch, 'b');
}

}  // namespace
}  // namespace tallyrn
