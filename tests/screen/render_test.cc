/*
 * Compares the exact bytes the renderer sends for small hand-made screens. Screen builds the cells
 * from positions that count from 1, Options gives the terminal's size, colour and charset, and
 * RenderOne narrows a difference down to the top left cell. The RenderCells tests cover the
 * difference between two screens and, with a null earlier screen, the first full draw. The last
 * two tests cover the closing cursor move and the choice of charset and colour from the
 * environment.
 */
#include "screen/render.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <string>

namespace tallyrn {
namespace {

const std::string kCsi = "\x1b[";

// The attribute holds the PC foreground in its low four bits and the background in its high four:
// 0x1E is colour 14 on colour 1.
struct Put {
  int column;
  int row;
  uint8_t ch;
  uint8_t attr = 0x07;
};

// A blank screen with the given cells set.
ScreenCells Screen(std::initializer_list<Put> puts) {
  ScreenCells cells{};
  // Column 5 of row 3 lands at index 2 * kScreenColumns + 4. Nothing checks the position, so a put
  // must lie within the screen; of two puts on one cell the later wins.
  for (const Put& p : puts) cells[(p.row - 1) * kScreenColumns + p.column - 1] = Cell{p.ch, p.attr};
  return cells;
}

// The parameters come in another order than the members of RenderOptions, which are filled as
// charset, colour, columns, rows.
RenderOptions Options(int columns, int rows, bool colour = true, Charset charset = Charset::kUtf8) {
  return RenderOptions{charset, colour, columns, rows};
}

// The bytes one changed cell at column 1, row 1 is sent as.
std::string RenderOne(uint8_t ch, uint8_t attr, const RenderOptions& options) {
  ScreenCells before = Screen({});
  ScreenCells after = Screen({{1, 1, ch, attr}});
  // An equal cell sends no bytes, so a grey space needs another earlier cell to show up at all.
  // Byte 0 needs no such help: it is expected to be sent over a blank cell.
  if (ch == ' ' && attr == 0x07) before[0].ch = 'x';  // make the cell differ
  return RenderCells(&before, after, options);
}

// The grey on black of a cell drawn first.
const std::string kGrey = kCsi + "0;37;40m";

// Each expected string is the whole output, so a needless move or colour code fails a case just as
// a missing one does.
TEST(RenderCells, SendsOnlyWhatChangedWithFewMovesAndColours) {
  struct Case {
    const char* name;
    ScreenCells before;
    ScreenCells after;
    std::string expected;
  };
  // A gap is crossed by a relative move. After A in column 5 the cursor stands at 6, so column 7
  // takes a move of one, sent without a count, and after B the way from 8 to 12 takes a count of
  // 4. Colours work alike: 0x0A to 0x1A changes the background alone and sends 44, while 0x1A to
  // 0x4C changes both halves and sends 91;41.
  const Case cases[] = {
      {"an unchanged screen sends nothing", Screen({{5, 3, 'A'}}), Screen({{5, 3, 'A'}}), ""},
      {"a changed cell is sent, its unchanged neighbour is not", Screen({{5, 3, 'A'}, {6, 3, 'B'}}),
       Screen({{5, 3, 'X'}, {6, 3, 'B'}}), kCsi + "3;5H" + kGrey + "X"},
      {"a change of colour alone is sent", Screen({{5, 3, 'A'}}), Screen({{5, 3, 'A', 0x0A}}),
       kCsi + "3;5H" + kCsi + "0;92;40mA"},
      {"neighbours share one move and one colour", Screen({}), Screen({{5, 3, 'A'}, {6, 3, 'B'}}),
       kCsi + "3;5H" + kGrey + "AB"},
      {"a gap on the row is stepped over", Screen({}), Screen({{5, 3, 'A'}, {7, 3, 'B'}, {12, 3, 'C'}}),
       kCsi + "3;5H" + kGrey + "A" + kCsi + "CB" + kCsi + "4CC"},
      {"another row is reached by position", Screen({}), Screen({{5, 3, 'A'}, {2, 4, 'B'}}),
       kCsi + "3;5H" + kGrey + "A" + kCsi + "4;2HB"},
      {"only the part of the colour that changed is sent", Screen({}),
       Screen({{1, 1, 'a', 0x02}, {2, 1, 'b', 0x0A}, {3, 1, 'c', 0x1A}, {4, 1, 'd', 0x4C}}),
       kCsi + "1;1H" + kCsi + "0;32;40ma" + kCsi + "92mb" + kCsi + "44mc" + kCsi + "91;41md"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderCells(&c.before, c.after, Options(80, 25)), c.expected) << c.name;
  }
}

// Writing the last cell of the last row can scroll a terminal, so that cell is left out. At 40x10,
// column 40 is sent on row 9 but not on row 10, and column 41 is clipped. At 100x30 the screen's
// own corner is not the terminal's, so it is sent.
TEST(RenderCells, ShowsWhatFitsAndNeverTheTerminalsBottomRightCell) {
  // Each terminal's size, what is drawn over a blank screen, and the bytes.
  struct Case {
    const char* name;
    RenderOptions options;
    ScreenCells after;
    std::string expected;
  } const cases[] = {
      {"80x25", Options(80, 25), Screen({{79, 25, 'a'}, {80, 25, 'b'}}), kCsi + "25;79H" + kGrey + "a"},
      {"80x24", Options(80, 24), Screen({{79, 24, 'a'}, {80, 24, 'b'}, {1, 25, 'c'}}),
       kCsi + "24;79H" + kGrey + "a"},
      {"40x10", Options(40, 10), Screen({{40, 9, 'a'}, {41, 9, 'b'}, {39, 10, 'c'}, {40, 10, 'd'}}),
       kCsi + "9;40H" + kGrey + "a" + kCsi + "10;39Hc"},
      {"larger than the screen", Options(100, 30), Screen({{80, 25, 'b'}}), kCsi + "25;80H" + kGrey + "b"},
  };
  const ScreenCells blank = Screen({});
  for (const Case& c : cases) EXPECT_EQ(RenderCells(&blank, c.after, c.options), c.expected) << c.name;
}

// A null earlier screen means that the terminal's contents are unknown, hence the clear and the
// painting of blanks too. On 3x2, row 1 gets three cells and row 2 only two, its last being the
// corner. After the x only 37 is sent, because the background stays black. Without colour the
// leading reset is missing as well.
TEST(RenderCells, FirstDrawClearsAndPaintsEveryCell) {
  const ScreenCells after = Screen({{2, 1, 'x', 0x0A}});
  EXPECT_EQ(RenderCells(nullptr, after, Options(3, 2)),
            kCsi + "0m" + kCsi + "H" + kCsi + "2J" + kCsi + "0;37;40m " + kCsi + "92mx" + kCsi +
                "37m " + kCsi + "2;1H  ");
  EXPECT_EQ(RenderCells(nullptr, after, Options(3, 2, false)),
            kCsi + "H" + kCsi + "2J x " + kCsi + "2;1H  ");
}

// PC colours keep blue in bit 0 and red in bit 2, ANSI colours the other way round: 1 and 4 trade
// places, and so do 3 and 6. The upper eight are the same hues 60 higher, as PC 1 gives 34 and PC
// 9 gives 94.
TEST(RenderCells, PcColoursMapToAnsiInPcOrder) {
  struct Case {
    int pc;
    int foreground;
    int background;
  };
  const Case cases[] = {
      {0, 30, 40},  {1, 34, 44},  {2, 32, 42},  {3, 36, 46},  {4, 31, 41},   {5, 35, 45},
      {6, 33, 43},  {7, 37, 47},  {8, 90, 100}, {9, 94, 104}, {10, 92, 102}, {11, 96, 106},
      {12, 91, 101}, {13, 95, 105}, {14, 93, 103}, {15, 97, 107},
  };
  for (const Case& c : cases) {
    const uint8_t as_foreground = static_cast<uint8_t>(c.pc);
    // Grey stays in the low half. From PC 8 on this sets the attribute's top bit, which must come
    // out as a bright background and not as blinking: 0x87 gives 100.
    const uint8_t as_background = static_cast<uint8_t>(c.pc << 4 | 7);
    EXPECT_EQ(RenderOne('x', as_foreground, Options(80, 25)),
              kCsi + "1;1H" + kCsi + "0;" + std::to_string(c.foreground) + ";40mx")
        << "PC " << c.pc;
    EXPECT_EQ(RenderOne('x', as_background, Options(80, 25)),
              kCsi + "1;1H" + kCsi + "0;37;" + std::to_string(c.background) + "mx")
        << "PC " << c.pc;
  }
}

// The three attributes differ, yet a and b still run together after one move, and no reset is
// sent.
TEST(RenderCells, NoColourSendsNoColourSequences) {
  const ScreenCells before = Screen({});
  const ScreenCells after = Screen({{1, 1, 'a', 0x1E}, {2, 1, 'b', 0x4F}, {1, 2, 'c', 0x02}});
  EXPECT_EQ(RenderCells(&before, after, Options(80, 25, false)), kCsi + "1;1Hab" + kCsi + "2;1Hc");
}

// The bytes below 32 and 127 have glyphs, but a code-page-437 terminal could act on the raw byte,
// so it gets a dot. From 128 up it gets the byte unchanged. In ASCII the three shades have
// characters of their own, 0 and 255 become spaces, and the other glyphs in the table outside
// ASCII become question marks.
TEST(RenderCells, GlyphsInEachCharset) {
  struct Case {
    uint8_t byte;
    std::string utf8;
    std::string cp437;
    std::string ascii;
  };
  const Case cases[] = {
      {0, " ", ".", " "},           {1, "☺", ".", "?"},           {7, "•", ".", "?"},
      {10, "◙", ".", "?"},          {13, "♪", ".", "?"},          {27, "←", ".", "?"},
      {31, "▼", ".", "?"},          {' ', " ", " ", " "},         {'A', "A", "A", "A"},
      {'~', "~", "~", "~"},         {127, "⌂", ".", "?"},         {128, "Ç", "\x80", "?"},
      {0x9B, "¢", "\x9B", "?"},     {0x9D, "¥", "\x9D", "?"},     {176, "░", "\xB0", "."},
      {177, "▒", "\xB1", ":"},      {178, "▓", "\xB2", "#"},      {219, "█", "\xDB", "?"},
      {254, "■", "\xFE", "?"},      {255, "\u00A0", "\xFF", " "},
  };
  for (const Case& c : cases) {
    // With colour off, what follows the move is the glyph alone.
    EXPECT_EQ(RenderOne(c.byte, 0x07, Options(80, 25, false, Charset::kUtf8)), kCsi + "1;1H" + c.utf8)
        << int{c.byte};
    EXPECT_EQ(RenderOne(c.byte, 0x07, Options(80, 25, false, Charset::kCp437)), kCsi + "1;1H" + c.cp437)
        << int{c.byte};
    EXPECT_EQ(RenderOne(c.byte, 0x07, Options(80, 25, false, Charset::kAscii)), kCsi + "1;1H" + c.ascii)
        << int{c.byte};
  }
}

// Whatever a handle or shop name holds, its cells send no byte that the
// terminal would take as a control: no C0 control or DEL in any charset,
// no C1 control (U+0080 to U+009F) in UTF-8, and in ASCII no byte above
// 0x7F at all (where 0x9B and 0x9D may introduce a control sequence).
// Only a code-page-437 terminal is sent bytes 0x80 to 0x9F, its glyphs.
TEST(RenderCells, NoByteReachesTheTerminalAsAControl) {
  const std::string move = kCsi + "1;1H";
  for (Charset charset : {Charset::kUtf8, Charset::kCp437, Charset::kAscii}) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string sent = RenderOne(static_cast<uint8_t>(byte), 0x07, Options(80, 25, false, charset));
      // The prefix has to match before it is cut off, or the checks below would look at bytes of
      // the move, whose escape is itself a control.
      ASSERT_EQ(sent.compare(0, move.size(), move), 0);
      std::string glyph = sent.substr(move.size());
      ASSERT_FALSE(glyph.empty()) << byte;
      for (size_t i = 0; i < glyph.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(glyph[i]);
        // Continuation bytes of UTF-8 are 0x80 or more and pass here; C1 controls need the look at
        // two bytes below.
        EXPECT_TRUE(b >= 0x20 && b != 0x7F) << "byte " << byte << " charset " << int(charset);
        if (charset == Charset::kAscii) {
          EXPECT_LT(b, 0x80) << "byte " << byte;
        }
        // UTF-8 writes U+0080 to U+009F as 0xC2 followed by 0x80 to 0x9F, so after 0xC2 the
        // smallest byte allowed is 0xA0. Byte 255 sits right on that limit, as U+00A0 is 0xC2
        // 0xA0.
        if (charset == Charset::kUtf8 && b == 0xC2 && i + 1 < glyph.size()) {
          EXPECT_GE(static_cast<unsigned char>(glyph[i + 1]), 0xA0) << "byte " << byte;
        }
      }
      if (charset == Charset::kAscii) {
        EXPECT_EQ(glyph.size(), 1u) << "one cell, one character";
      }
    }
  }
}

// The three shades draw the progress bar: as stand-ins they stay apart.
TEST(RenderCells, AsciiShadesStayDistinct) {
  // All three strings begin with the same move, so only the glyphs can make them differ.
  const std::string light = RenderOne(0xB0, 0x07, Options(80, 25, false, Charset::kAscii));
  const std::string medium = RenderOne(0xB1, 0x07, Options(80, 25, false, Charset::kAscii));
  const std::string dark = RenderOne(0xB2, 0x07, Options(80, 25, false, Charset::kAscii));
  EXPECT_NE(light, medium);
  EXPECT_NE(medium, dark);
  EXPECT_NE(light, dark);
}

// The cursor goes to the last row that holds text, limited to the terminal's height, and the line
// break then steps below it: row 25 on a terminal of 24 rows becomes 24. Without any text it goes
// to row 1 and no line break follows. A space counts as no text even on a coloured background, and
// without colour the reset is left out.
TEST(RenderEnd, LeavesTheCursorBelowTheLastRowInUseWithAttributesReset) {
  struct Case {
    const char* name;
    ScreenCells cells;
    RenderOptions options;
    std::string expected;
  };
  const std::string reset = kCsi + "0m";
  const Case cases[] = {
      {"text on rows 1 to 3", Screen({{1, 1, 'a'}, {5, 3, 'x', 0x0A}}), Options(80, 25),
       reset + kCsi + "3;1H\r\n"},
      {"blanks and zero bytes hold no text", Screen({{1, 4, 0}, {2, 4, ' ', 0x1F}}), Options(80, 25),
       reset + kCsi + "1;1H"},
      {"last row beyond a smaller terminal", Screen({{1, 25, 'z'}}), Options(80, 24),
       reset + kCsi + "24;1H\r\n"},
      {"no colour", Screen({{1, 2, 'a'}}), Options(80, 25, false), kCsi + "2;1H\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(RenderEnd(c.cells, c.options), c.expected) << c.name;
}

// No options come back when there is no terminal or when TERM is unset, empty or dumb. Otherwise a
// known TALLYRN_CHARSET decides, then the codeset of the locale, where LC_ALL and LC_CTYPE each go
// before LANG. An unknown override falls back to the locale and not to ASCII: latin1 over C.UTF-8
// still gives UTF-8. Variables that are set but empty count as unset.
TEST(DetectTerminal, FromEnvironmentAndTerminal) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    bool is_terminal;
    std::optional<RenderOptions> expected;
  };
  // No case supplies a size, and the expected options are 80 by 25 throughout.
  const RenderOptions utf8_colour{Charset::kUtf8, true, 80, 25};
  const RenderOptions cp437_colour{Charset::kCp437, true, 80, 25};
  const RenderOptions ascii_colour{Charset::kAscii, true, 80, 25};
  const RenderOptions utf8_plain{Charset::kUtf8, false, 80, 25};
  const Case cases[] = {
      {"not a terminal", {{"TERM", "xterm"}, {"LANG", "en_US.UTF-8"}}, false, std::nullopt},
      {"TERM unset", {{"LANG", "en_US.UTF-8"}}, true, std::nullopt},
      {"TERM empty", {{"TERM", ""}}, true, std::nullopt},
      {"TERM dumb", {{"TERM", "dumb"}}, true, std::nullopt},
      {"UTF-8 locale", {{"TERM", "xterm"}, {"LANG", "en_US.UTF-8"}}, true, utf8_colour},
      {"utf8 spelt short", {{"TERM", "linux"}, {"LANG", "de_DE.utf8"}}, true, utf8_colour},
      {"modifier after the codeset", {{"TERM", "xterm"}, {"LC_CTYPE", "de_DE.UTF-8@euro"}}, true, utf8_colour},
      {"no locale", {{"TERM", "xterm"}}, true, ascii_colour},
      {"C locale", {{"TERM", "xterm"}, {"LANG", "C"}}, true, ascii_colour},
      {"a locale without a codeset", {{"TERM", "xterm"}, {"LANG", "en_US"}}, true, ascii_colour},
      {"Latin-1", {{"TERM", "xterm"}, {"LANG", "de_DE.ISO-8859-1"}}, true, ascii_colour},
      {"another codeset", {{"TERM", "xterm"}, {"LANG", "ru_RU.KOI8-R"}}, true, ascii_colour},
      {"CP437", {{"TERM", "ansi"}, {"LANG", "en_US.CP437"}}, true, cp437_colour},
      {"cp437 in lower case", {{"TERM", "ansi"}, {"LC_ALL", "en_US.cp437"}}, true, cp437_colour},
      {"IBM437", {{"TERM", "ansi"}, {"LC_CTYPE", "en_US.IBM437"}}, true, cp437_colour},
      {"IBM-437 with a modifier", {{"TERM", "ansi"}, {"LANG", "en_US.IBM-437@bbs"}}, true, cp437_colour},
      {"another code page", {{"TERM", "ansi"}, {"LANG", "en_US.CP850"}}, true, ascii_colour},
      {"LC_ALL before LANG", {{"TERM", "xterm"}, {"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, true, ascii_colour},
      {"LC_CTYPE before LANG", {{"TERM", "xterm"}, {"LC_CTYPE", "C.UTF-8"}, {"LANG", "C"}}, true, utf8_colour},
      {"empty LC_ALL is passed over", {{"TERM", "xterm"}, {"LC_ALL", ""}, {"LANG", "C.UTF-8"}}, true, utf8_colour},
      {"TALLYRN_CHARSET=cp437 over UTF-8",
       {{"TERM", "xterm"}, {"LANG", "C.UTF-8"}, {"TALLYRN_CHARSET", "cp437"}}, true, cp437_colour},
      {"TALLYRN_CHARSET=ASCII over UTF-8",
       {{"TERM", "xterm"}, {"LANG", "C.UTF-8"}, {"TALLYRN_CHARSET", "ASCII"}}, true, ascii_colour},
      {"TALLYRN_CHARSET=UTF-8 over C", {{"TERM", "xterm"}, {"LANG", "C"}, {"TALLYRN_CHARSET", "UTF-8"}}, true,
       utf8_colour},
      {"TALLYRN_CHARSET=ascii over CP437",
       {{"TERM", "ansi"}, {"LANG", "en_US.CP437"}, {"TALLYRN_CHARSET", "ascii"}}, true, ascii_colour},
      {"an unknown TALLYRN_CHARSET is ignored",
       {{"TERM", "xterm"}, {"LANG", "C.UTF-8"}, {"TALLYRN_CHARSET", "latin1"}}, true, utf8_colour},
      {"an unknown TALLYRN_CHARSET leaves ASCII",
       {{"TERM", "xterm"}, {"LANG", "C"}, {"TALLYRN_CHARSET", "koi8"}}, true, ascii_colour},
      {"an empty TALLYRN_CHARSET is unset", {{"TERM", "xterm"}, {"LANG", "C.UTF-8"}, {"TALLYRN_CHARSET", ""}},
       true, utf8_colour},
      {"TALLYRN_CHARSET on no terminal", {{"TERM", "xterm"}, {"TALLYRN_CHARSET", "cp437"}}, false, std::nullopt},
      {"NO_COLOR", {{"TERM", "xterm"}, {"LANG", "C.UTF-8"}, {"NO_COLOR", "1"}}, true, utf8_plain},
      {"NO_COLOR empty", {{"TERM", "xterm"}, {"LANG", "C.UTF-8"}, {"NO_COLOR", ""}}, true, utf8_colour},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectTerminal(Environment{c.vars}, c.is_terminal), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace tallyrn
