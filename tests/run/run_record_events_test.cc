// The run record of whole runs: every event, parsed back as a log reader
// would.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "economy/records.h"
#include "run/journal.h"
#include "run/run_lock.h"
#include "run/start_decision.h"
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

// The keys each event has by the README's table and by the manual's list,
// as a reader finds them: in the README's row of the event every `word`,
// in the manual's paragraph of the event every word.
struct DocumentedKeys {
  std::map<std::string, std::set<std::string>> readme;
  std::map<std::string, std::set<std::string>> manual;
};

std::set<std::string> WordsOf(const std::string& text, const std::regex& word, int group) {
  std::set<std::string> words;
  for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it) words.insert((*it)[group]);
  return words;
}

const DocumentedKeys& Documented() {
  static const DocumentedKeys keys = [] {
    DocumentedKeys found;
    const std::string readme = ReadBytes(TALLYRN_README);
    std::istringstream rows(readme.substr(readme.find("\n## Run record")));
    const std::regex quoted("`([^`]+)`");
    for (std::string row; std::getline(rows, row);) {
      std::smatch event;
      if (std::regex_search(row, event, std::regex("^\\| `([a-z_]+)` \\|"))) {
        found.readme[event[1]] = WordsOf(row.substr(event.length(0)), quoted, 1);
      }
    }
    const std::string manual = ReadBytes(TALLYRN_MANUAL);
    const size_t section = manual.find("\n.SH RUN RECORD");
    const std::string record = manual.substr(section, manual.find("\n.SH ", section + 1) - section);
    const std::regex word("[A-Za-z_][A-Za-z0-9_]*");
    for (size_t at = record.find("\n.TP\n.B "); at != std::string::npos;) {
      const size_t next = record.find("\n.TP\n", at + 1);
      const std::string paragraph = record.substr(at + 8, next - at - 8);
      const size_t line_end = paragraph.find('\n');
      found.manual[paragraph.substr(0, line_end)] = WordsOf(paragraph.substr(line_end), word, 0);
      at = next;
    }
    return found;
  }();
  return keys;
}

// Every key of `event` is one the README and the manual list for it; the
// run's own `pid`, which every line carries, they tell once for all.
void ExpectDocumented(const ParsedLine& event) {
  const DocumentedKeys& documented = Documented();
  const auto readme = documented.readme.find(event.name);
  const auto manual = documented.manual.find(event.name);
  ASSERT_NE(readme, documented.readme.end()) << "the README's table has no event " << event.name;
  ASSERT_NE(manual, documented.manual.end()) << "the manual lists no event " << event.name;
  for (const auto& [key, value] : event.fields) {
    if (key == "pid") continue;
    EXPECT_EQ(readme->second.count(key), 1u) << "the README does not list " << key << " of " << event.name;
    EXPECT_EQ(manual->second.count(key), 1u) << "the manual does not list " << key << " of " << event.name;
  }
  EXPECT_EQ(event.fields.empty() ? "" : event.fields.back().first, "pid") << event.name;
}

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
      if (!parsed) continue;
      ExpectDocumented(*parsed);
      events.push_back(*parsed);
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
  const Outcome stopped = run.Run();
  ASSERT_EQ(stopped.exit_code, 101);
  const std::string today = DateText(run.clock.today);
  EXPECT_EQ(stopped.summary, "tallyrn: night " + today + " stopped after 2 of its records (exit code 101): 4 records, "
                             "1 settled, 0 in debt, 1 missing (ghost); record on standard output\n");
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
  const Outcome resumed = run.Run();
  ASSERT_EQ(resumed.exit_code, 0);
  // The summary tells the whole night, the stopped run's shops with this one's.
  EXPECT_EQ(resumed.summary, "tallyrn: night " + today + " resumed at record 3, complete (exit code 0): 4 records, "
                             "3 settled, 2 in debt, 1 missing (ghost); record on standard output\n");
  std::vector<ParsedLine> second = Events();
  // The stopped run held the host file's locks for the debtor's change,
  // which it reads and tells the journal ahead of the statement.
  EXPECT_EQ(Names(second), (std::vector<std::string>{"start", "lock_broken", "lock_removed", "lock_removed", "night",
                                                     "spellings", "resumed", "settled", "settled", "end"}));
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

// Every file the run uses that stands in two spellings is named, a shop's
// mail file and the run's own files too.
TEST_F(RecordedRun, EveryFileInTwoSpellingsIsNamed) {
  WriteBytes(run / "HOST" / "MAIL0.DAT", "");  // the payer's, as a DOS program made it
  WriteBytes(run / "HOST" / "mail0.dat", "");
  WriteBytes(run / "DATA" / "$$shop$$.tmp", "");
  WriteBytes(run / "DATA" / "$$SHOP$$.TMP", "");
  ASSERT_EQ(run.Run().exit_code, 0);
  std::vector<std::string> named;
  for (const ParsedLine& e : Events()) {
    if (e.name == "spellings") named.push_back(e.Get("name").value_or(""));
  }
  EXPECT_EQ(named, (std::vector<std::string>{"DATA\\$$SHOP$$.TMP", "host\\player.dat", "host\\Mail0.DAT"}));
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

// Retries with --retry (or its older name --finish): a day the first start
// did not begin is started, a stopped night is finished, and a complete one
// is left alone with exit code 0, saying why; the default start still
// refuses a day already run.
TEST_F(RecordedRun, RetriesSettleTheDayOnceAndExitZeroAfterIt) {
  run.fs.FailOn(testing::FsCall::kOpen, "PLAYER.DAT", EACCES);  // the roster unreadable at the first start
  ASSERT_EQ(run.Run().exit_code, 5);
  run.fs.faults.clear();
  run.fs.CloseLeaked();
  Events();
  run.fs.FailOn(testing::FsCall::kWrite, "Mail1.DAT", EIO);
  ASSERT_EQ(run.Run({"--retry"}).exit_code, 101);
  run.fs.faults.clear();
  std::vector<ParsedLine> events = Events();
  EXPECT_EQ(Find(events, "start").Get("finish"), "yes");
  EXPECT_EQ(Find(events, "night").Get("mode"), "new");
  ASSERT_EQ(run.Run({"--finish"}).exit_code, 0);
  events = Events();
  EXPECT_EQ(Find(events, "night").Get("mode"), "resume");
  EXPECT_EQ(Find(events, "end").Get("night_handled"), "4");

  const std::string journal = ReadBytes(run / "DATA" / "TALLYRN.JNL");
  for (const char* option : {"--retry", "--finish"}) {
    Outcome outcome = run.Run({option});
    EXPECT_EQ(outcome.exit_code, 0) << option;
    EXPECT_FALSE(outcome.screen) << option;
    EXPECT_NE(outcome.message.find("today's night is complete"), std::string::npos) << outcome.message;
    events = Events();
    EXPECT_EQ(Names(events), (std::vector<std::string>{"start", "nothing_to_finish", "end"})) << option;
    EXPECT_EQ(Find(events, "nothing_to_finish").Get("reason"), "night_complete") << option;
    EXPECT_EQ(ReadBytes(run / "DATA" / "TALLYRN.JNL"), journal) << option;
  }

  EXPECT_EQ(run.Run().exit_code, 2);
  EXPECT_EQ(Find(Events(), "refused").Get("reason"), "already_run");
}

// A start on a later date, plain or a retry, runs both nights: the earlier
// date's to its end, then its own (no day of it had begun). The end tells
// the last night's counts and what the run did in both.
class LaterDateStart : public RecordedRun, public ::testing::WithParamInterface<bool> {};

TEST_P(LaterDateStart, FinishesTheEarlierNightFirstThenRunsItsOwn) {
  const std::vector<std::string> args = GetParam() ? std::vector<std::string>{"--retry"} : std::vector<std::string>{};
  run.fs.FailOn(testing::FsCall::kWrite, "Mail1.DAT", EIO);  // record 3's statement
  ASSERT_EQ(run.Run().exit_code, 101);
  run.fs.faults.clear();
  const CalendarDate stopped = run.clock.today;
  run.clock.today.year += 1;
  Events();
  ASSERT_EQ(run.Run(args).exit_code, 0);
  const std::vector<ParsedLine> events = Events();
  EXPECT_EQ(Find(events, "night", 0).Get("date"), DateText(stopped));
  EXPECT_EQ(Find(events, "night", 0).Get("mode"), "resume");
  EXPECT_EQ(Find(events, "night", 0).Get("resume_at"), "3");
  EXPECT_EQ(Find(events, "resumed").Get("record"), "3");
  EXPECT_EQ(Find(events, "night", 1).Get("date"), DateText(run.clock.today));
  EXPECT_EQ(Find(events, "night", 1).Get("mode"), "new");
  const ParsedLine& end = Find(events, "end");
  EXPECT_EQ(end.Get("night_records"), "4");
  EXPECT_EQ(end.Get("night_handled"), "4");
  EXPECT_EQ(end.Get("run_handled"), "6");  // records 3 and 4 of the earlier night, then all four
  EXPECT_EQ(end.Get("run_settled"), "5");
  EXPECT_EQ(end.Get("run_missing"), "1");
  const JournalRead journal = ParseJournal(ReadBytes(run / "DATA" / "TALLYRN.JNL"));
  ASSERT_TRUE(journal.day.has_value());
  EXPECT_EQ(journal.day->date, run.clock.today);
  EXPECT_TRUE(journal.day->pass_complete);
  EXPECT_EQ(ReadBytes(run / "LASTTIME.DAT"), DateStamp(run.clock.today).str() + "\r\n");

  ASSERT_EQ(run.Run({"--retry"}).exit_code, 0);
  EXPECT_EQ(Find(Events(), "nothing_to_finish").Get("reason"), "night_complete");
}

INSTANTIATE_TEST_SUITE_P(RecordedRun, LaterDateStart, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "retry" : "plain"; });

// Every start is recorded with the directory it looked at, and every
// refusal with its reason, ahead of the end with the exit code.
TEST(StartRecord, EveryRefusalSaysWhereAndWhy) {
  struct Case {
    const char* reason;
    std::function<void(RunHarness&)> make;
    std::vector<std::string> args;
    int exit_code;
  };
  const Case cases[] = {
      {"usage", [](RunHarness&) {}, {"--bogus"}, 64},
      {"wrong_directory", [](RunHarness& run) { std::filesystem::remove(run / "tallyrn"); }, {}, 1},
      {"already_run", [](RunHarness& run) { ASSERT_EQ(run.Run().exit_code, 0); }, {}, 2},
      // A lock of a run of this machine that is still running.
      {"running",
       [](RunHarness& run) {
         run.processes.running.insert(31);
         RunLockHolder holder{testing::FakeProcesses::Here(31, 5), 1000, {}, false, "t", 1, 1};
         WriteBytes(run / "DATA" / "TALLYRN.RUN", RunLockText(holder));
       },
       {}, 75},
      // A night of a later date, as a machine whose clock is ahead ran it.
      {"date_ahead",
       [](RunHarness& run) {
         run.clock.today = testing::Tomorrow();
         ASSERT_EQ(run.Run().exit_code, 0);
         run.clock.today = RealClock().Today();
       },
       {},
       75},
  };
  for (const Case& c : cases) {
    RunHarness run;
    run.WriteRoster({});
    const std::string path = (run / "record.log").string();
    c.make(run);
    run.record_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(run.Run(c.args).exit_code, c.exit_code) << c.reason;
    ::close(run.record_fd);
    std::vector<ParsedLine> events;
    for (const std::string& line : testing::LinesOf(ReadBytes(path))) {
      if (std::optional<ParsedLine> parsed = testing::ParseLine(line)) events.push_back(*parsed);
    }
    for (const ParsedLine& event : events) ExpectDocumented(event);
    ASSERT_EQ(events.size(), 3u) << c.reason << "\n" << ReadBytes(path);
    EXPECT_EQ(events[0].name, "start") << c.reason;
    EXPECT_EQ(events[0].Get("dir"), run.dir.path().string()) << c.reason;
    EXPECT_EQ(events[1].name, "refused") << c.reason;
    EXPECT_EQ(events[1].Get("reason"), c.reason);
    EXPECT_EQ(events[2].name, "end") << c.reason;
    EXPECT_EQ(events[2].Get("exit"), std::to_string(c.exit_code)) << c.reason;
    EXPECT_EQ(events[2].Get("night_handled"), std::nullopt) << c.reason;
    EXPECT_EQ(events[2].Get("run_handled"), "0") << c.reason;
  }
}

std::string StreamId(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Under systemd (JOURNAL_STREAM naming the stream a line goes to) the
// record's lines carry no time of their own, failures and warnings the
// journal's priority, and so do the detail lines on standard error. A
// stream the variable does not name keeps the plain form.
TEST(JournalStream, LinesToTheJournalTakeItsForm) {
  enum Stream { kRecord, kStandardError, kOther };
  struct Case {
    const char* name;
    bool refused;  // already run (a warning), else a missing roster (a failure)
    Stream stream;
    const char* event;           // the line that carries a priority
    const char* priority;        // its prefix in the record
    const char* detail_prefix;   // of every line on standard error
  };
  const Case cases[] = {
      {"failure into the journal", false, kRecord, "failure", "<3>", ""},
      {"refusal into the journal", true, kRecord, "refused", "<4>", ""},
      {"failure, standard error into the journal", false, kStandardError, "failure", "", "<3>"},
      {"refusal, standard error into the journal", true, kStandardError, "refused", "", "<4>"},
      {"another stream", false, kOther, "failure", "", ""},
  };
  for (const Case& c : cases) {
    RunHarness run;
    if (c.refused) {
      run.WriteRoster({});
      ASSERT_EQ(run.Run().exit_code, 0);
    }
    const std::string path = (run / "record.log").string();
    run.record_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    run.env.vars["JOURNAL_STREAM"] =
        c.stream == kRecord ? StreamId(run.record_fd) : c.stream == kStandardError ? StreamId(2) : "1:1";
    const Outcome outcome = run.Run();
    ::close(run.record_fd);
    EXPECT_EQ(outcome.exit_code, 2) << c.name;
    const std::vector<std::string> lines = testing::LinesOf(ReadBytes(path));
    ASSERT_FALSE(lines.empty()) << c.name;
    for (const std::string& line : lines) {
      const std::optional<ParsedLine> parsed = testing::ParseLine(line);
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << line;
      EXPECT_EQ(parsed->time.empty(), c.stream == kRecord) << c.name << ": " << line;
      EXPECT_EQ(parsed->priority, parsed->name == c.event ? c.priority : "") << c.name << ": " << line;
    }
    const std::string err = StandardErrorText(outcome);
    ASSERT_FALSE(err.empty()) << c.name;
    for (const std::string& line : testing::LinesOf(err)) {
      EXPECT_EQ(line.substr(0, 3) == "<3>" || line.substr(0, 3) == "<4>" ? line.substr(0, 3) : "",
                c.detail_prefix)
          << c.name << ": " << line;
    }
  }
}

}  // namespace
}  // namespace tallyrn
