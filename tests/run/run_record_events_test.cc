// The run record of whole runs: every event, parsed back as a log reader
// would.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "economy/records.h"
#include "run/shop_config.h"
#include "support/harness.h"
#include "support/record_lines.h"

namespace tallyrn {
namespace {

using testing::MakeHost;
using testing::DismissWorkers;
using testing::MakeShop;
using testing::ParsedLine;
using testing::ReadBytes;
using testing::RunHarness;
using testing::WriteBytes;

class RecordedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(run / "HOST");
    ShopConfig config;
    config.SetGamePath("host\\");
    WriteBytes(run / "DATA" / "SHOP.CFG", ImageOf(config));
    std::vector<ShopPlayerRec> roster = {MakeShop("payer", "P", 1), MakeShop("ghost", "G", 1),
                                         MakeShop("debtor", "D", 1), MakeShop("second", "S", 1)};
    DismissWorkers(roster);
    run.WriteRoster(roster);
    const std::string hosts = ImageOf(std::vector<HostPlayerRec>{
        MakeHost("PAYER", 10, 900000, 3), MakeHost("DEBTOR", 5, 6, 4), MakeHost("Second", 7, 8, 5)});
    WriteBytes(run / "HOST" / "PLAYER.DAT", hosts);
    WriteBytes(run / "HOST" / "player.dat", hosts);  // a stray second spelling
    WriteBytes(run / "HOST" / "Player.DaX", "");      // a lock left behind
    record_path = (run / "record.log").string();
    run.record_fd = ::open(record_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  void TearDown() override { ::close(run.record_fd); }

  // The events since the last call, parsed.
  std::vector<ParsedLine> Events() {
    const std::string text = ReadBytes(record_path);
    std::vector<ParsedLine> events;
    for (const std::string& line : testing::LinesOf(text.substr(read_))) {
      std::optional<ParsedLine> parsed = testing::ParseLine(line);
      EXPECT_TRUE(parsed.has_value()) << line;
      if (parsed) events.push_back(*parsed);
    }
    read_ = text.size();
    return events;
  }

  static std::vector<std::string> Names(const std::vector<ParsedLine>& events) {
    std::vector<std::string> names;
    for (const ParsedLine& e : events) names.push_back(e.name);
    return names;
  }

  static const ParsedLine& Find(const std::vector<ParsedLine>& events, const std::string& name, int nth = 0) {
    for (const ParsedLine& e : events) {
      if (e.name == name && nth-- == 0) return e;
    }
    static const ParsedLine kNone;
    ADD_FAILURE() << "no event " << name;
    return kNone;
  }

  RunHarness run;
  std::string record_path;
  size_t read_ = 0;
};

TEST_F(RecordedRun, StoppedNightAndItsResumeTellWhatEachRunDid) {
  run.fs.FailOn(testing::FsCall::kWrite, "Mail1.DAT", EIO);  // the debtor's statement
  ASSERT_EQ(run.Run().exit_code, 101);
  std::vector<ParsedLine> first = Events();
  EXPECT_EQ(Names(first), (std::vector<std::string>{"start", "night", "spellings", "lock_broken", "settled",
                                                     "missing", "failure", "end"}));
  EXPECT_EQ(Find(first, "start").Get("dir"), run.dir.path().string());
  EXPECT_EQ(Find(first, "start").Get("finish"), "no");
  EXPECT_EQ(Find(first, "night").Get("mode"), "new");
  EXPECT_EQ(Find(first, "night").Get("resume_at"), std::nullopt);
  EXPECT_EQ(Find(first, "night").Get("records"), "4");
  EXPECT_EQ(Find(first, "spellings").Get("name"), "host\\player.dat");
  EXPECT_EQ(Find(first, "lock_broken").Get("name"), (run / "HOST" / "Player.DaX").string());
  EXPECT_GE(std::stoi(*Find(first, "lock_broken").Get("age_ms")), 3021);
  const ParsedLine& payer = Find(first, "settled");
  EXPECT_EQ(payer.Get("handle"), "payer");
  EXPECT_EQ(payer.Get("bank_before"), "900000");
  EXPECT_EQ(payer.Get("ledger_total"), std::nullopt);
  EXPECT_EQ(Find(first, "missing").Get("record"), "2");
  EXPECT_EQ(Find(first, "failure").Get("line"), "Runtime error 101 at 0004:0220.");
  EXPECT_EQ(Find(first, "end").Get("exit"), "101");
  EXPECT_EQ(Find(first, "end").Get("night_handled"), "2");  // the debtor's record was under way
  EXPECT_EQ(Find(first, "end").Get("run_handled"), "2");
  // A text with blanks greps as it reads.
  EXPECT_NE(ReadBytes(record_path).find("line=\"Runtime error 101 at 0004:0220.\""), std::string::npos);

  run.fs.faults.clear();
  ASSERT_EQ(run.Run().exit_code, 0);
  std::vector<ParsedLine> second = Events();
  EXPECT_EQ(Names(second),
            (std::vector<std::string>{"start", "night", "spellings", "resumed", "settled", "settled", "end"}));
  EXPECT_EQ(Find(second, "night").Get("mode"), "resume");
  EXPECT_EQ(Find(second, "night").Get("resume_at"), "3");
  EXPECT_EQ(Find(second, "resumed").Get("steps"), "mail,host,roster");
  EXPECT_EQ(Find(second, "settled", 1).Get("handle"), "second");
  EXPECT_EQ(Find(second, "settled", 1).Get("ledger_total"), Find(second, "settled", 1).Get("debt"));
  // The night's totals and this run's share, each in keys of its own.
  const ParsedLine& end = Find(second, "end");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"night_records", "4"}, {"night_handled", "4"}, {"run_handled", "2"}, {"run_settled", "2"},
      {"run_debts", "2"},     {"run_missing", "0"},   {"exit", "0"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(end.Get(key), value) << key;
}

// A step whose file another program changed after the stop is not repeated:
// no second payment, and the record says so.
TEST_F(RecordedRun, StepTheFilesNoLongerTellIsUndecidedAndNotRepeated) {
  run.fs.FailOn(testing::FsCall::kWrite, "PLAYER.DAT", EIO);  // the payer's host write-back
  ASSERT_EQ(run.Run().exit_code, 101);
  Events();
  std::string hosts = ReadBytes(run / "HOST" / "PLAYER.DAT");
  HostPlayerRec payer = RecordAt<HostPlayerRec>(hosts, 0);
  payer.SetGold(payer.Gold() + 1);  // the host game paid him a coin meanwhile
  PutRecordAt(hosts, 0, payer);
  WriteBytes(run / "HOST" / "PLAYER.DAT", hosts);
  run.fs.faults.clear();
  ASSERT_EQ(run.Run().exit_code, 0);
  std::vector<ParsedLine> events = Events();
  EXPECT_EQ(Find(events, "undecided").Get("step"), "host");
  EXPECT_EQ(Find(events, "undecided").Get("handle"), "payer");
  EXPECT_EQ(RecordAt<HostPlayerRec>(ReadBytes(run / "HOST" / "PLAYER.DAT"), 0).bytes, payer.bytes);
}

TEST_F(RecordedRun, OperatorBreakIsRecorded) {
  run.clock.At(1000000 + 50000, [&] { run.operator_break.pressed = true; });
  ASSERT_EQ(run.Run().exit_code, 255);
  std::vector<ParsedLine> events = Events();
  EXPECT_EQ(Find(events, "break").Get("record"), "1");
  EXPECT_EQ(Find(events, "end").Get("exit"), "255");
}

}  // namespace
}  // namespace tallyrn
