// The day's stamp, and the daily guard: the run journal, not LASTTIME.DAT's
// modification time, tells whether today's night ran, and a night of a
// later date (another machine's clock or time zone ahead of this one's)
// refuses the start until that date has come.

#include "run/start_decision.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "economy/records.h"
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

// A night of the module on `date`, with the first write of the mail file
// that `stop_at_mail` names failing (none: the night runs through).
void NightOn(RunHarness& run, const CalendarDate& date, const char* stop_at_mail = nullptr) {
  const CalendarDate today = run.clock.today;
  run.clock.today = date;
  if (stop_at_mail != nullptr) run.fs.FailOn(testing::FsCall::kWrite, stop_at_mail, EIO);
  const Outcome outcome = run.Run();
  EXPECT_EQ(outcome.exit_code != 0, stop_at_mail != nullptr) << outcome.detail;
  run.fs.faults.clear();
  run.fs.CloseLeaked();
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
// run and a retry with --finish does nothing, and neither changes a file.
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
    const Start retry = StartWithRecord(run, {"--finish"});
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
       [](RunHarness& run, const CalendarDate& later) { NightOn(run, later, "Mail2.DAT"); }, 0},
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

}  // namespace
}  // namespace tallyrn
