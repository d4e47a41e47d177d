#include "hostgame/mail.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/harness.h"

namespace tallyrn {
namespace {

using testing::ReadBytes;
using testing::TestContext;
using testing::WriteBytes;

constexpr uint32_t kHostIndex = 3;

StatementAmounts Day(int32_t debt) {
  return StatementAmounts{
      .earned = 157500, .lost = 105300, .old_bank = -1000, .bank = 53200, .old_gold = 200, .gold = 0, .debt = debt};
}

const std::string kRule = "`0" + [] {
  std::string r;
  for (int i = 0; i < 37; ++i) r += "-=";
  return r;
}() + "-`2";

TEST(WriteDailyMail, StatementWithoutDebt) {
  TestContext t;
  WriteDailyMail(t.ctx, "", kHostIndex, StatementText("Burger Barn", Day(0)));
  EXPECT_EQ(kRule.size(), 79u);
  EXPECT_EQ(ReadBytes(t / "Mail3.DAT"),
            "\r\n"
            "  `%Vendrake Proffets/Loose:\r\n" +
                kRule + "\r\n"
            "  `2Your Fast-Food shop, `0Burger Barn`2, dialy stats:\r\n"
            "\r\n"
            "  `2Gold earned: `0157500\r\n"
            "  `2Gold lost  : `0105300\r\n"
            "  `2Old bank account: `0-1000\r\n"
            "  `2Bank account now: `053200\r\n"
            "  `2Old gold in hand: `0200\r\n"
            "  `2Gold in hand now: `00\r\n"
            "  `2Good luck tommorow..\r\n"
            "\r\n");
  EXPECT_EQ(t.Row(11).substr(10, 32), "Writing mail..                  ");
}

TEST(WriteDailyMail, StatementWithDebtAppendsToExistingMail) {
  TestContext t;
  WriteBytes(t / "mail3.dat", "old line\r\n");
  WriteDailyMail(t.ctx, "", kHostIndex, StatementText("B", Day(33000)));
  const std::string mail = ReadBytes(t / "mail3.dat");
  EXPECT_EQ(mail.substr(0, 12), "old line\r\n\r\n");
  EXPECT_NE(mail.find("  `2Gold in hand now: `00\r\n"
                      "  `%YOU DIDN'T HAD ENOUGH MONEY! PLEASE REPAY VENDRAKE IN 5 DAYS!\r\n"
                      "  `%OR YOU SHALL LOOSE YOUR ARMOUR/WEAPON!!\r\n"
                      "  `%YOU NEED TO REPAY US: 33000\r\n"
                      "  `2Good luck tommorow..\r\n\r\n"),
            std::string::npos);
  EXPECT_EQ(std::count(mail.begin(), mail.end(), '\n'), 17);
}

TEST(WriteDailyMail, ShopNameLineCutAt255) {
  TestContext t;
  WriteDailyMail(t.ctx, "", kHostIndex, StatementText(std::string(220, 'n'), Day(0)));
  const std::string mail = ReadBytes(t / "Mail3.DAT");
  const std::string line4 = "  `2Your Fast-Food shop, `0" + std::string(220, 'n') + "`2, dial";
  EXPECT_EQ(line4.size(), 255u);
  EXPECT_NE(mail.find("\r\n" + line4 + "\r\n"), std::string::npos);
}

TEST(AppendMail, EndOfFileCharacterAmongTheLast128BytesCutsTheFile) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const std::string long_tail(200, 'x');
  const Case cases[] = {
      {"no file", "", "new\r\n"},
      {"end-of-file at the end", "a\r\n\x1a", "a\r\nnew\r\n"},
      {"first of several in the window", "a\x1a" "b\x1a", "anew\r\n"},
      {"end-of-file beyond the window stays", "a\x1a" + long_tail, "a\x1a" + long_tail + "new\r\n"},
      {"long tail after the cut goes", std::string(100, 'y') + "\x1a" + std::string(27, 'z'),
       std::string(100, 'y') + "new\r\n"},
  };
  for (const Case& c : cases) {
    TestContext t;
    if (!c.before.empty()) WriteBytes(t / "Mail256.DAT", c.before);
    AppendMail(t.ctx, "", 256, "new\r\n");
    EXPECT_EQ(ReadBytes(t / "Mail256.DAT"), c.after) << c.name;
  }
}

// The cut applies to what the file held: an end-of-file byte in the
// appended text (a shop's name can hold one) is written like any other.
TEST(AppendMail, EndOfFileByteInTheTextIsAppendedWhole) {
  TestContext t;
  WriteBytes(t / "Mail3.DAT", "old\r\n\x1a");
  AppendMail(t.ctx, "", 3, "Joe\x1a's Diner\r\nnext\r\n\r\n");
  EXPECT_EQ(ReadBytes(t / "Mail3.DAT"), "old\r\nJoe\x1a's Diner\r\nnext\r\n\r\n");
}

// A mail file that is a symbolic link is not written through: the
// statement would land wherever it points.
TEST(AppendMail, SymbolicLinkInTheMailFilesPlaceStops) {
  TestContext t;
  testing::TempDir elsewhere;
  WriteBytes(elsewhere / "target", "kept\r\n");
  std::filesystem::create_symlink(elsewhere / "target", t / "Mail7.DAT");
  EXPECT_EQ(t.StopCode([&] { AppendMail(t.ctx, "", 7, "new\r\n"); }), 5);
  EXPECT_EQ(ReadBytes(elsewhere / "target"), "kept\r\n");
}

TEST(AppendMail, MissingDirectoryStops) {
  TestContext t;
  EXPECT_EQ(t.StopCode([&] { AppendMail(t.ctx, "nowhere\\", 0, "x\r\n"); }), 3);
  EXPECT_EQ(t.Row(1).substr(0, 31), "Runtime error 003 at 0002:0220.");
}

// A statement the stopped run began is finished when the file shows it
// written in part as a stop or a power cut leaves one (a prefix, or
// sectors of zeros where its data had not arrived), left alone when whole,
// and not repeated when the file shows anything else.
TEST(AppendMail, StatementBegunByAStoppedRunIsFinishedOnlyWhenWrittenInPart) {
  const std::string old(700, 'o');
  std::string text;
  for (int i = 0; text.size() < 1300; ++i) text += "line " + std::to_string(i) + "\r\n";
  const auto zeros = [&](size_t from, size_t to) {  // the statement with file bytes [from, to) zero
    std::string t = text;
    for (size_t at = from; at < to; ++at) t[at - old.size()] = '\0';
    return t;
  };
  struct Case {
    const char* name;
    std::string there;  // the file after `old` as the stop left it
    StepOutcome outcome;
  };
  const Case cases[] = {
      {"whole", text, StepOutcome::kAlreadyDone},
      {"whole, with mail after it", text + "later\r\n", StepOutcome::kAlreadyDone},
      {"cut short", text.substr(0, 500), StepOutcome::kWritten},
      {"its length there, its last sectors zero", zeros(1024, old.size() + text.size()), StepOutcome::kWritten},
      {"its first sectors zero", zeros(old.size(), 1536), StepOutcome::kWritten},
      {"zeros that end inside a sector", zeros(1024, 1100), StepOutcome::kUndecided},
      {"another program's mail", "other mail\r\n", StepOutcome::kUndecided},
  };
  for (const Case& c : cases) {
    TestContext t;
    WriteBytes(t / "Mail4.DAT", old + c.there);
    const StepJournal<MailRead> begun{.recorder = nullptr, .begun = {{MailRead{old.size(), old.size()}, {}}}};
    EXPECT_EQ(AppendMail(t.ctx, "", 4, text, begun), c.outcome) << c.name;
    const std::string want = c.outcome == StepOutcome::kWritten ? old + text : old + c.there;
    EXPECT_EQ(ReadBytes(t / "Mail4.DAT"), want) << c.name;
  }
}

// Where the statement replaces an end-of-file byte, a sector that never
// arrived still holds that byte, and one that arrived within the file's
// old length alone holds the statement's first byte in its place: the
// statement is finished all the same, at its place.
TEST(AppendMail, StatementOverAnEndOfFileByteIsFinishedWhenItsSectorNeverArrived) {
  const std::string old = "old mail\r\n\x1a";
  const std::string text = "  `2Good luck tommorow..\r\n\r\n";
  struct Case {
    const char* name;
    std::string file;  // as the stop left it
    StepOutcome outcome;
  };
  const Case cases[] = {
      {"its new length there, its data not", old + std::string(text.size() - 1, '\0'), StepOutcome::kWritten},
      {"none of it there", old, StepOutcome::kWritten},
      // Its dirty data written back, the new length never committed.
      {"its part over the end-of-file byte there alone, the old length", "old mail\r\n" + text.substr(0, 1),
       StepOutcome::kWritten},
      {"rewritten shorter by another program", "new\r\n", StepOutcome::kUndecided},
  };
  for (const Case& c : cases) {
    TestContext t;
    WriteBytes(t / "Mail6.DAT", c.file);
    const StepJournal<MailRead> begun{.recorder = nullptr, .begun = {{MailRead{old.size(), old.size() - 1}, {}}}};
    EXPECT_EQ(AppendMail(t.ctx, "", 6, text, begun), c.outcome) << c.name;
    EXPECT_EQ(ReadBytes(t / "Mail6.DAT"), c.outcome == StepOutcome::kWritten ? "old mail\r\n" + text : c.file)
        << c.name;
  }
}

// A new mail file's name is on the disk before the statement counts as
// mailed: its directory is synced after the file.
TEST(AppendMail, NewFilesNameIsSyncedAfterItsStatement) {
  for (bool exists : {false, true}) {
    TestContext t;
    if (exists) WriteBytes(t / "Mail5.DAT", "old\r\n");
    AppendMail(t.ctx, "", 5, "new\r\n");
    const auto& calls = t.fs.numbered;
    const auto file_sync = std::find_if(calls.begin(), calls.end(), [](const auto& c) {
      return c.call == testing::FsCall::kSync && c.path.size() >= 9 && c.path.substr(c.path.size() - 9) == "Mail5.DAT";
    });
    ASSERT_NE(file_sync, calls.end()) << exists;
    const bool directory_synced = std::any_of(file_sync, calls.end(), [&](const auto& c) {
      return c.call == testing::FsCall::kSync && c.path == t.dir.path().string();
    });
    EXPECT_EQ(directory_synced, !exists) << exists;
  }
}

}  // namespace
}  // namespace tallyrn
