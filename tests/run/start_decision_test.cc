// The day's stamp, and the daily guard: the run journal, not LASTTIME.DAT's
// modification time, tells whether today's night ran, and a night of a
// later date (another machine's clock or time zone ahead of this one's)
// refuses the start until that date has come.

#include "run/start_decision.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "economy/records.h"
#include "platform/record_image.h"
#include "run/run_record.h"
#include "run/journal.h"
#include "support/harness.h"
#include "support/night_module.h"
#include "support/record_lines.h"

namespace tallyrn {
namespace {

TEST(DateStamp, AddsYearMonthAndDay) {
  EXPECT_EQ(DateStamp(CalendarDate{1995, 3, 14}).str(), "2012");
  EXPECT_EQ(DateStamp(CalendarDate{1995, 4, 13}).str(), "2012");
}

using testing::Differences;
using testing::MakeNightModule;
using testing::ModuleFiles;
using testing::ParsedLine;
using testing::ReadBytes;
using testing::RunHarness;
using testing::WriteBytes;

// Moves LASTTIME.DAT's modification time by `hours` from now, as a file
// server with another clock stamps it, or a `touch`.
void ShiftStampTime(RunHarness& run, int hours) {
  std::filesystem::last_write_time(run / "LASTTIME.DAT",
                                   std::filesystem::file_time_type::clock::now() + std::chrono::hours(hours));
}

// A night of the module on `date`, run through or (`stopped`) stopped
// with its last shop under way.
void NightOn(RunHarness& run, const CalendarDate& date, bool stopped = false) {
  const CalendarDate today = run.clock.today;
  run.clock.today = date;
  const Outcome outcome = stopped ? testing::StopWithTheLastShopUnderWay(run) : run.Run();
  EXPECT_EQ(outcome.exit_code, stopped ? 101 : 0) << outcome.detail;
  run.clock.today = today;
}

// The files a start may change, the journal and the stamp too.
std::map<std::string, std::string> AllFiles(const RunHarness& run) {
  std::map<std::string, std::string> files = ModuleFiles(run);
  for (const char* name : {"LASTTIME.DAT", "DATA/TALLYRN.JNL"}) {
    if (std::filesystem::exists(run / name)) files[name] = ReadBytes(run / name);
  }
  return files;
}

// The run record's events of one start.
std::vector<ParsedLine> EventsOf(const std::string& record) {
  std::vector<ParsedLine> events;
  for (const std::string& line : testing::LinesOf(record)) {
    if (std::optional<ParsedLine> parsed = testing::ParseLine(line)) events.push_back(*parsed);
  }
  return events;
}

// A start (with `args`) and its run record.
struct Start {
  Outcome outcome;
  std::vector<ParsedLine> events;
};

Start StartWithRecord(RunHarness& run, std::vector<std::string> args = {}) {
  testing::TempDir log;
  args.insert(args.end(), {"--log", (log / "record").string()});
  Outcome outcome = run.Run(args);
  return Start{outcome, EventsOf(ReadBytes(log / "record"))};
}

// The value of `key` in the first event named `name`; none without one.
std::optional<std::string> ValueIn(const std::vector<ParsedLine>& events, const std::string& name,
                                   const std::string& key) {
  for (const ParsedLine& e : events) {
    if (e.name == name) return e.Get(key);
  }
  return std::nullopt;
}

// Today's night ran through: whatever date LASTTIME.DAT's modification
// time falls on (a machine a few seconds ahead of the file server at
// midnight has the server stamp it on the day before, one behind on the
// day after; a `touch` at any time), a plain start is refused as already
// run and a retry with --retry does nothing, and neither changes a file.
TEST(DailyGuard, TodaysCompleteNightRefusesWhateverLastTimesModificationDate) {
  struct Case {
    const char* name;
    int hours;  // LASTTIME.DAT's modification time from now
  };
  const Case cases[] = {
      {"written the day before", -24},
      {"written the day after", 24},
      {"touched a month on", 30 * 24},
      {"touched a year back", -365 * 24},
  };
  for (const Case& c : cases) {
    RunHarness run;
    MakeNightModule(run, false);
    NightOn(run, run.clock.today);
    ShiftStampTime(run, c.hours);
    const std::map<std::string, std::string> before = AllFiles(run);
    const Start plain = StartWithRecord(run);
    EXPECT_EQ(plain.outcome.exit_code, 2) << c.name << ": " << plain.outcome.detail;
    EXPECT_EQ(ValueIn(plain.events, "refused", "reason"), "already_run") << c.name;
    EXPECT_NE(plain.outcome.detail.find("the run journal holds today's night with its pass complete"),
              std::string::npos)
        << c.name << ": " << plain.outcome.detail;
    const Start retry = StartWithRecord(run, {"--retry"});
    EXPECT_EQ(retry.outcome.exit_code, 0) << c.name;
    EXPECT_EQ(ValueIn(retry.events, "nothing_to_finish", "reason"), "night_complete") << c.name;
    EXPECT_EQ(Differences(before, AllFiles(run)), "") << c.name;
  }
}

// The same through the machine's own clock: a night whose date is a day
// ahead of the date the files are stamped with, started again on its date.
TEST(DailyGuard, NightOfAClockAheadOfTheFileServerIsNotRunTwice) {
  RunHarness run;
  MakeNightModule(run, false);
  run.clock.today = testing::Tomorrow();
  ASSERT_EQ(run.Run().exit_code, 0);
  const std::map<std::string, std::string> before = AllFiles(run);
  EXPECT_EQ(run.Run().exit_code, 2);
  EXPECT_EQ(Differences(before, AllFiles(run)), "");
  EXPECT_EQ(RecordAt<ShopPlayerRec>(ReadBytes(run / "DATA" / "PLAYER.DAT"), 0).DayCount(), 4);
}

// A night of a date after today (this machine's clock or time zone behind
// the one that ran it) refuses every start, --finish too, naming both
// dates, and changes nothing; once that date has come, the start does what
// it does on that date.
TEST(DailyGuard, NightOfALaterDateRefusesTheStartUntilThatDate) {
  struct Case {
    const char* name;
    std::function<void(RunHarness&, const CalendarDate&)> make;
    int on_that_date;  // the exit code of a plain start on the later date
  };
  const Case cases[] = {
      {"a later date's journal, the pass complete",
       [](RunHarness& run, const CalendarDate& later) { NightOn(run, later); }, 2},
      {"a later date's journal, a shop under way",
       [](RunHarness& run, const CalendarDate& later) { NightOn(run, later, true); }, 0},
      {"a later date's journal, LASTTIME.DAT deleted",
       [](RunHarness& run, const CalendarDate& later) {
         NightOn(run, later);
         std::filesystem::remove(run / "LASTTIME.DAT");
       },
       0},
      {"no journal, LASTTIME.DAT of a later date with that date's stamp",
       [](RunHarness& run, const CalendarDate& later) {
         WriteBytes(run / "LASTTIME.DAT", DateStamp(later).str() + "\r\n");
         ShiftStampTime(run, 24);
       },
       2},
  };
  const CalendarDate later = testing::Tomorrow();
  for (const Case& c : cases) {
    for (const bool finish : {false, true}) {
      const std::string name = std::string(c.name) + (finish ? ", --finish" : "");
      RunHarness run;
      MakeNightModule(run, false);
      c.make(run, later);
      const std::map<std::string, std::string> before = AllFiles(run);
      const Start start =
          StartWithRecord(run, finish ? std::vector<std::string>{"--finish"} : std::vector<std::string>{});
      EXPECT_EQ(start.outcome.exit_code, kExitDateAhead) << name << ": " << start.outcome.detail;
      for (const CalendarDate& date : {later, run.clock.today}) {
        EXPECT_NE(start.outcome.detail.find(DateText(date)), std::string::npos) << name << ": " << start.outcome.detail;
      }
      EXPECT_EQ(ValueIn(start.events, "refused", "reason"), "date_ahead") << name;
      EXPECT_EQ(ValueIn(start.events, "refused", "date"), DateText(later)) << name;
      EXPECT_EQ(ValueIn(start.events, "refused", "today"), DateText(run.clock.today)) << name;
      EXPECT_EQ(ValueIn(start.events, "night", "date"), std::nullopt) << name;
      EXPECT_EQ(Differences(before, AllFiles(run)), "") << name;
      run.clock.today = later;
      EXPECT_EQ(run.Run().exit_code, c.on_that_date) << name;
    }
  }
}

// A start on a date whose night is complete, once LASTTIME.DAT is gone:
// a plain start runs a second night, settling every shop again, and says
// so (the record's rerun event names the first night's date and when its
// pass was complete, a warning for the journal; the same on standard error
// as a warning); a retry never runs one and changes nothing.
TEST(DailyGuard, SecondNightOnOneDateIsAnnouncedAndNeverARetrysNight) {
  RunHarness run;
  MakeNightModule(run, false);
  const Start first = StartWithRecord(run);
  ASSERT_EQ(first.outcome.exit_code, 0) << first.outcome.detail;
  EXPECT_EQ(ValueIn(first.events, "rerun", "date"), std::nullopt);
  const JournalRead journal = ParseJournal(ReadBytes(run / "DATA" / "TALLYRN.JNL"));
  ASSERT_TRUE(journal.day.has_value() && journal.day->completed_at.has_value());
  EXPECT_EQ(*journal.day->completed_at, run.clock.EpochSeconds());
  std::filesystem::remove(run / "LASTTIME.DAT");

  const std::map<std::string, std::string> before = AllFiles(run);
  const Start retry = StartWithRecord(run, {"--retry"});
  EXPECT_EQ(retry.outcome.exit_code, 0);
  EXPECT_EQ(ValueIn(retry.events, "nothing_to_finish", "reason"), "night_complete");
  EXPECT_EQ(ValueIn(retry.events, "rerun", "date"), std::nullopt);
  EXPECT_EQ(Differences(before, AllFiles(run)), "");

  const Start second = StartWithRecord(run);
  ASSERT_EQ(second.outcome.exit_code, 0) << second.outcome.detail;
  EXPECT_EQ(ValueIn(second.events, "rerun", "date"), DateText(run.clock.today));
  EXPECT_EQ(ValueIn(second.events, "rerun", "completed"), LocalTimeText(*journal.day->completed_at));
  const std::string detail = ValueIn(second.events, "rerun", "detail").value_or("");
  EXPECT_NE(detail.find("settles and mails every shop again"), std::string::npos) << detail;
  EXPECT_EQ(second.outcome.detail, detail);
  EXPECT_TRUE(second.outcome.warning);
  std::vector<std::string> names;
  for (const ParsedLine& e : second.events) names.push_back(e.name);
  EXPECT_EQ(names[1], "rerun");  // before the night that replaces the first night's journal
  EXPECT_EQ(names[2], "night");
  EXPECT_EQ(JournalPriority("rerun"), "<4>");
  EXPECT_EQ(RecordAt<ShopPlayerRec>(ReadBytes(run / "DATA" / "PLAYER.DAT"), 0).DayCount(), 5);  // settled twice

  // A journal of an earlier version tells no time: its modification time does.
  std::filesystem::remove(run / "LASTTIME.DAT");
  std::string old = ReadBytes(run / "DATA" / "TALLYRN.JNL");
  const std::string entry = "pass_complete";
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x ", static_cast<unsigned>(Crc32(entry)));
  old = old.substr(0, old.rfind('\n', old.size() - 2) + 1) + crc + entry + "\n";
  WriteBytes(run / "DATA" / "TALLYRN.JNL", old);
  struct stat st {};
  ASSERT_EQ(::stat((run / "DATA" / "TALLYRN.JNL").c_str(), &st), 0);
  const Start third = StartWithRecord(run);
  ASSERT_EQ(third.outcome.exit_code, 0) << third.outcome.detail;
  const std::string completed = ValueIn(third.events, "rerun", "completed").value_or("");
  EXPECT_EQ(completed, LocalTimeText(st.st_mtime));
}

}  // namespace
}  // namespace tallyrn
