/*
 * Checks what a night run shows on screen while it works through the roster, and the arithmetic
 * behind its progress bar. The first two tests call the percentage and bar column code directly;
 * the others run the whole program in a RunHarness over a written roster and read the screen back
 * by column and row. Screens are read in two ways: after the run, when the last record's values
 * still stand, or from inside the clock's wait callback, which catches each record's passing
 * states.
 */
#include "run/roster_pass.h"

#include <gtest/gtest.h>

#include "support/harness.h"

namespace tallyrn {
namespace {

using testing::MakeShop;
using testing::RunHarness;

TEST(Percentage, RoundsHalfUp) {
  struct Case {
    uint64_t k, count;
    int percent;
  };
  // An exact half goes up: 1 of 8 is 12.5 and gives 13, 1 of 200 is 0.5 and gives 1, while 1 of
  // 255 is about 0.39 and gives 0.
  const Case cases[] = {{1, 3, 33}, {2, 3, 67}, {3, 3, 100}, {1, 8, 13}, {1, 255, 0},
                        {255, 255, 100}, {1, 200, 1}, {7, 300, 2}};
  for (const Case& c : cases) EXPECT_EQ(Percentage(c.k, c.count), c.percent) << c.k << " of " << c.count;
}

// Cells start at column 3, and the percentage follows the last cell after one blank column. Past
// 73 records the expected columns fit 2 + ceil(k * 73 / count): of 300, record 4 gives 0.97 and
// stays in column 3, record 5 gives 1.22 and moves to column 4.
TEST(BarLayout, OwnCellsUpTo73ThenShared) {
  EXPECT_EQ((BarLayout{3}.ColumnOf(1)), 3);
  EXPECT_EQ((BarLayout{3}.ColumnOf(3)), 5);
  EXPECT_EQ((BarLayout{3}.PercentColumn()), 7);
  EXPECT_EQ((BarLayout{73}.PercentColumn()), 77);
  EXPECT_EQ((BarLayout{74}.Cells()), 73);
  EXPECT_EQ((BarLayout{74}.PercentColumn()), 77);
  EXPECT_EQ((BarLayout{74}.ColumnOf(1)), 3);
  EXPECT_EQ((BarLayout{74}.ColumnOf(2)), 4);
  EXPECT_EQ((BarLayout{74}.ColumnOf(74)), 75);
  EXPECT_EQ((BarLayout{300}.ColumnOf(4)), 3);
  EXPECT_EQ((BarLayout{300}.ColumnOf(5)), 4);
  EXPECT_EQ((BarLayout{300}.ColumnOf(300)), 75);
}

// The cells a screen must show: text from a column of a row, and the
// attribute of its first cell (or -1 for any).
struct Expect {
  int column, row;
  std::string text;
  int attr = -1;
};

struct ScreenCase {
  const char* name;
  std::vector<ShopPlayerRec> roster;
  std::string tail;  // bytes after the whole records
  // Read once the run has ended, so these describe the last record, plus whatever it left standing
  // from earlier ones.
  std::vector<Expect> cells;
};

// Values start at column 17, so 64 characters reach column 80 and the rest runs on from column 1
// of the next row. The 80-character handle leaves 16 there, ending just before the name at column
// 17. Trailing spaces in an expected text check that the cells after a value are blank.
std::vector<ScreenCase> ScreenCases() {
  const std::string long_handle(80, 'h');
  // Cut at 251, the name fills 64 cells of row 8, 80 each of rows 9 and 10, and 27 of row 11. Its
  // record has kind 2, which leaves row 11 alone, so the tail stays readable.
  std::string long_shop;
  for (int i = 0; i < 255; ++i) long_shop += static_cast<char>('A' + i % 26);
  const std::string dark3 = "\xB2\xB2\xB2";
  return {
      {"three records",
       {MakeShop("ann", "Ann", 0), MakeShop("bob", "Bob", 0), MakeShop("cy", "Cy", 0, "Cy's")},
       "",
       {{1, 2, "Number of player records: 3", 7},
        {3, 3, dark3 + " 100%", 2},
        {7, 3, "100%", 7},
        {17, 5, "cy" + std::string(62, ' ') + "  ", 10},
        {17, 8, "Cy's" + std::string(60, ' '), 10},
        {17, 9, "None ", 10},
        {11, 11, "No shop - No action.", 10},
        {3, 5, "User handle :", 2}}},
      {"value longer than 64 runs on",
       {MakeShop(long_handle, "n", 2)},
       "",
       {{17, 5, std::string(64, 'h'), 10}, {1, 6, std::string(16, 'h') + "n ", 10}}},
      {"shop name cut at 251",
       {MakeShop("x", "y", 2, long_shop)},
       "",
       {{17, 8, long_shop.substr(0, 64)}, {1, 10, long_shop.substr(144, 80)}, {1, 11, long_shop.substr(224, 27) + " "}}},
      {"flag and kind disagree",
       {MakeShop("a", "A", 0, "S", 1)},
       "",
       {{17, 7, "Yep! ", 10}, {17, 9, "None ", 10}, {11, 11, "No shop", 10}}},
      {"shop flag false with Fast-Food",
       {MakeShop("a", "A", 1, "S", 0)},
       "",
       {{17, 7, "Nop. ", 10}, {17, 9, "Fast-Food "}}},
      {"kind 2 leaves rows 11 to 13",
       {MakeShop("a", "A", 0), MakeShop("b", "B", 2)},
       "",
       {{17, 5, "b "}, {17, 9, "Unknown (2)" + std::string(51, ' ')}, {11, 11, "No shop - No action.", 10}}},
      {"partial record not counted",
       {MakeShop("a", "A", 0), MakeShop("b", "B", 0)},
       std::string(500, 'z'),
       {{1, 2, "Number of player records: 2 "}, {3, 3, "\xB2\xB2 100%"}, {17, 5, "b "}}},
  };
}

TEST(RosterPass, Screens) {
  for (const ScreenCase& c : ScreenCases()) {
    RunHarness run;
    // Written as raw bytes so that a case can end the file in the middle of a record.
    testing::WriteBytes(run / "DATA" / "PLAYER.DAT", ImageOf(c.roster) + c.tail);
    std::vector<HostPlayerRec> hosts;
    for (const ShopPlayerRec& rec : c.roster) hosts.push_back(testing::MakeHost(rec.Handle().str(), 0, 1000000));
    run.WriteHost(hosts);
    ASSERT_EQ(run.Run().exit_code, 0) << c.name;
    for (const Expect& e : c.cells) {
      EXPECT_EQ(run.Text(e.column, e.row, static_cast<int>(e.text.size())), e.text)
          << c.name << " at " << e.column << "," << e.row;
      if (e.attr >= 0) {
        EXPECT_EQ(run.Attr(e.column, e.row), e.attr) << c.name << " at " << e.column << "," << e.row;
      }
    }
  }
}

TEST(RosterPass, ProgressAndWaitsPerRecord) {
  RunHarness run;
  run.WriteRoster({MakeShop("a", "A", 0), MakeShop("b", "B", 1), MakeShop("c", "C", 2)});
  run.WriteHost({testing::MakeHost("b", 0, 0)});
  std::vector<std::string> seen;
  // Samples the screen during the run, since the medium shade marker has turned dark by the time
  // the next record is drawn.
  run.clock.on_wait = [&](int ms) {
    if (ms == 100) seen.push_back(run.Text(3, 3, 3));      // the marker stands in medium shade
    if (ms == 400) seen.push_back(run.Text(7, 3, 4));      // the percentage
  };
  ASSERT_EQ(run.Run().exit_code, 0);
  // Compares the complete list, so an extra wait anywhere in the run fails too.
  EXPECT_EQ(run.clock.waits, (std::vector<int>{100, 400, 100, 400, 100, 400}));
  EXPECT_EQ(seen, (std::vector<std::string>{"\xB1\xB0\xB0", "33% ", "\xB2\xB1\xB0", "67% ",
                                            "\xB2\xB2\xB1", "100%"}));
}

TEST(RosterPass, LongRostersShareTheBar) {
  // 74 is the first count that has to share cells.
  for (int count : {74, 300}) {
    RunHarness run;
    run.WriteRoster(std::vector<ShopPlayerRec>(count, MakeShop("a", "A", 0)));
    ASSERT_EQ(run.Run().exit_code, 0) << count;
    const std::string line = "Number of player records: " + std::to_string(count) + " ";
    EXPECT_EQ(run.Row(2).substr(0, line.size()), line);
    EXPECT_EQ(run.Text(3, 3, 73), std::string(73, '\xB2')) << count;
    EXPECT_EQ(run.Text(76, 3, 5), " 100%") << count;
    // Records sharing a cell still get their own 400 ms wait each.
    EXPECT_EQ(std::count(run.clock.waits.begin(), run.clock.waits.end(), 400), count);
  }
}

}  // namespace
}  // namespace tallyrn
