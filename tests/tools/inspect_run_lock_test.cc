// The inspector's view of the run lock DATA\TALLYRN.RUN: locks of runs under
// way and of runs that stopped, what the inspector says of them, and whether
// a run started then does what the inspector said.

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "inspect/module_files.h"
#include "inspect/render.h"
#include "inspect/report.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "run/run_lock.h"
#include "support/harness.h"
#include "tools/display_fit.h"

namespace tallyrn::inspect {
namespace {

using testing::RunHarness;
using testing::WriteBytes;
using Json = nlohmann::ordered_json;

// Each case is inspected at `now`, the whole second when it began, so that
// the lock's age is exact; the run started after the inspection judges the
// same lock a moment later, and the ages here are far from the stale limit.
// The holder's run began an hour before.
int64_t SinceOf(int64_t now) { return now - 3600; }
constexpr int64_t kFresh = 5;
constexpr int64_t kOld = 600;

// Runs of the test's machine (FakeProcesses: host "testhost", boot
// "test-boot"), one still running; and one of another node sharing the
// directory, whose number this machine's processes do not tell of.
const ProcessId kRunning = testing::FakeProcesses::Here(2000, 7);
const ProcessId kEnded = testing::FakeProcesses::Here(2001, 7);
const ProcessId kStopped = testing::FakeProcesses::Here(2002, 7);
const ProcessId kOtherNode{"node2", "node2-boot", 2001, 7, 7, 8};
// A host name that is no name: control bytes reach no output.
const ProcessId kNoisyNode{"n\x1b]0;x\x07\x9b", "b", 9, 1};

// The text of a lock that `process` took at `since`, holding nothing else,
// last refreshed at `refreshed_us` of the boot clock.
std::string LockText(const ProcessId& process, int64_t since, int64_t refreshed_us = 0) {
  RunLockHolder holder;
  holder.process = process;
  holder.since = since;
  holder.token = "holder";
  holder.refreshed_us = refreshed_us;
  return RunLockText(holder);
}

std::filesystem::path LockPath(const RunHarness& run) { return run / "DATA" / "TALLYRN.RUN"; }

void SetAge(const std::filesystem::path& path, int64_t now, int64_t age_seconds) {
  const struct timespec times[2] = {{now - age_seconds, 0}, {now - age_seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The lock as a run writes it, last written and refreshed `age_seconds` ago.
std::function<void(RunHarness&, int64_t)> Lock(const ProcessId& holder, int64_t age_seconds) {
  return [=](RunHarness& run, int64_t now) {
    WriteBytes(LockPath(run), LockText(holder, SinceOf(now), run.clock.MonotonicMicros() - age_seconds * 1000000));
    SetAge(LockPath(run), now, age_seconds);
  };
}

// A lock whose text names no holder: one still being written, or damaged.
std::function<void(RunHarness&, int64_t)> Garbled(int64_t age_seconds) {
  return [=](RunHarness& run, int64_t now) {
    WriteBytes(LockPath(run), "tallyrn-run pid=31");
    SetAge(LockPath(run), now, age_seconds);
  };
}

// A lock of a running process whose line runs on past what a run reads of
// it (an extra field): read whole it would name its holder; as far as a run
// reads it, it names none and, long unwritten, is stale.
void Overlong(RunHarness& run, int64_t now) {
  const std::string line = LockText(kRunning, SinceOf(now));
  WriteBytes(LockPath(run), "tallyrn-run pad=" + std::string(kRunLockReadLimit, 'x') + line.substr(11));
  SetAge(LockPath(run), now, kOld);
}

void MakeModule(RunHarness& run) {
  std::vector<ShopPlayerRec> roster = {testing::MakeShop("payer", "Pay Er", 1, "Rich Eats")};
  testing::DismissWorkers(roster);
  run.WriteRoster(roster);
  run.WriteHost({testing::MakeHost("PAYER", 10, 900000, 3)});
  run.processes.running = {kRunning.pid};
  run.processes.stopped = {kStopped.pid};
  run.clock.Pass(3600 * 1000);  // the boot clock well past the locks' ages
}

Report ReportOf(RunHarness& run, int64_t now) {
  RealFileSystem fs;
  ModuleFiles module = ReadModule(run.dir.path().string(), Environment{}, fs, now * 1000000);
  module.boot_micros = run.clock.MonotonicMicros();
  return BuildModuleReport(module, run.processes);
}

std::string Dump(const Json& json) { return json.is_string() ? json.get<std::string>() : json.dump(); }

// What `next_run` says a run does: "refused N", or the day it goes on
// with, after "breaks, " when it breaks the lock first.
std::string Prediction(const Json& document) {
  const Json& next = document["journal"]["next_run"];
  if (next["action"] == "refused") return "refused " + Dump(next["exit_code"]);
  const Json& lock = document["run_lock"];
  const bool breaks =
      lock.is_object() && (lock["state"] == "holder_gone" || lock["state"] == "stale" || lock["state"] == "unsure");
  return (breaks ? "breaks, " : "") + Dump(next["action"]);
}

// What the run did, in the words of Prediction, from its record and exit
// code; the reason it gave for breaking the lock after "breaks ".
std::string RunDid(const std::string& record, int exit_code, std::string& broken_for) {
  if (exit_code != 0) return "refused " + std::to_string(exit_code);
  std::string did = "no start";
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" tallyrn: lock_broken ") != std::string::npos) {
      const size_t at = line.find(" reason=") + 8;
      broken_for = line.substr(at, line.find(' ', at) - at);
    }
    if (line.find(" tallyrn: night ") != std::string::npos && line.find(" mode=new") != std::string::npos) {
      did = "new_day";
    }
  }
  return broken_for.empty() ? did : "breaks, " + did;
}

struct LockCase {
  const char* name;
  std::function<void(RunHarness&, int64_t now)> make;
  std::vector<std::pair<std::string, std::string>> json;  // JSON pointer, value ($DIR, $SINCE expanded)
  std::vector<std::string> lines;  // whole lines of the text report
  std::string prediction;          // as Prediction says it
  std::string broken_for;          // the run's reason for breaking the lock
};

const char kHeldLine[] = "  a run is under way: a run started now is refused";
const char kRefusedLine[] = "  a run started now is refused: another run is under way (exit code 75)";
const char kBreaksLine[] = "  a run started now breaks the run lock, then starts a new day";
const char kWatchesLine[] =
    "  a run started now watches the run lock for up to 120 s: refused (exit code 75) if its holder refreshes it "
    "meanwhile, else breaks it, then starts a new day";
const char kUnsureLine[] =
    "  this machine cannot tell whether its run is alive: a run started now watches its refreshes";

const LockCase kCases[] = {
    {"no lock", [](RunHarness&, int64_t) {},
     {{"/run_lock", "null"}, {"/journal/next_run/action", "new_day"}, {"/exit_code", "0"}},
     {"DATA\\TALLYRN.RUN ($DIR/DATA/TALLYRN.RUN): absent: no run under way", "  a run started now starts a new day"},
     "new_day", ""},
    {"held by a running process of this machine", Lock(kRunning, kFresh),
     {{"/run_lock",
       R"({"file":"DATA\\TALLYRN.RUN","path":"$DIR/DATA/TALLYRN.RUN","reason":null,"pid":2000,"host":"testhost",)"
       R"("since":"$SINCE","age_s":5,"state":"held"})"},
      {"/journal/next_run",
       R"({"action":"refused","record":null,"finish_first":null,"exit_code":75,)"
       R"("reason":"another run is under way: process 2000 on host testhost, since $SINCE"})"},
      {"/problems", "[]"},
      {"/exit_code", "0"}},
     {"DATA\\TALLYRN.RUN ($DIR/DATA/TALLYRN.RUN)",
      "  taken by process 2000 on host testhost at $SINCE; last written 5 s ago", kHeldLine, kRefusedLine},
     "refused 75", ""},
    {"this machine's, its process running but held up: not refreshed for long", Lock(kRunning, kOld),
     {{"/run_lock/age_s", "600"},
      {"/run_lock/state", "stale"},
      {"/problems/0/text",
       "DATA\\TALLYRN.RUN has not been refreshed for 600 s (process 2000 on host testhost, since $SINCE; a run "
       "under way refreshes it every 10 s): a run started now takes it for stale and breaks it"}},
     {"  taken by process 2000 on host testhost at $SINCE; last written 600 s ago", kBreaksLine}, "breaks, new_day",
     "stale"},
    {"this machine's, its process stopped", Lock(kStopped, kFresh),
     {{"/run_lock/state", "stopped"},
      {"/journal/next_run/exit_code", "75"},
      {"/problems/0/text",
       "DATA\\TALLYRN.RUN is held by a run whose process is stopped (process 2002 on host testhost, since $SINCE): "
       "let it go on with kill -CONT 2002, or end it with kill 2002; a run started now is refused until the lock has "
       "not been refreshed for 120 s"}},
     {"  its run is stopped: a run started now is refused"}, "refused 75", ""},
    {"this machine's, its process ended", Lock(kEnded, kFresh),
     {{"/run_lock/pid", "2001"},
      {"/run_lock/state", "holder_gone"},
      {"/journal/next_run/action", "new_day"},
      {"/journal/next_run/exit_code", "null"},
      {"/problems/0/text",
       "DATA\\TALLYRN.RUN is left by a run that stopped (process 2001 on host testhost, since $SINCE): its process "
       "has ended, and a run started now breaks the lock"},
      {"/problems/0/error", "null"},
      {"/exit_code", "1"}},
     {"  taken by process 2001 on host testhost at $SINCE; last written 5 s ago",
      "  its process has ended: a run started now breaks it", kBreaksLine},
     "breaks, new_day", "process_gone"},
    {"another node's, last written long ago: its own clock's times tell nothing here", Lock(kOtherNode, kOld),
     {{"/run_lock/host", "node2"},
      {"/run_lock/age_s", "600"},
      {"/run_lock/state", "unsure"},
      {"/journal/next_run/action", "new_day"},
      {"/problems", "[]"}},
     {"  taken by process 2001 on host node2 at $SINCE; last written 600 s ago", kUnsureLine, kWatchesLine},
     "breaks, new_day", "stale"},
    {"another node's, its host name with control bytes", Lock(kNoisyNode, kFresh),
     {{"/run_lock/host", "n\u2190]0;x\u2022\u00a2"}, {"/run_lock/state", "unsure"}}, {}, "breaks, new_day", "stale"},
    {"text naming no holder, fresh", Garbled(kFresh),
     {{"/run_lock/pid", "null"},
      {"/run_lock/host", "null"},
      {"/run_lock/since", "null"},
      {"/run_lock/state", "unsure"},
      {"/journal/next_run/action", "new_day"}},
     {"  its text names no holder; last written 5 s ago", kWatchesLine}, "breaks, new_day", "stale"},
    {"longer than a run reads", Overlong,
     {{"/run_lock/pid", "null"}, {"/run_lock/state", "unsure"}}, {"  its text names no holder; last written 600 s ago"},
     "breaks, new_day", "stale"},
    {"a FIFO in its place",
     [](RunHarness& run, int64_t) { ASSERT_EQ(mkfifo(LockPath(run).c_str(), 0644), 0); },
     {{"/run_lock",
       R"({"file":"DATA\\TALLYRN.RUN","path":"$DIR/DATA/TALLYRN.RUN","reason":"not a regular file","pid":null,)"
       R"("host":null,"since":null,"age_s":null,"state":"unreadable"})"},
      {"/journal/next_run/exit_code", "5"},
      {"/journal/next_run/reason", "DATA\\TALLYRN.RUN cannot be read: not a regular file"},
      {"/problems/0/text", "DATA\\TALLYRN.RUN cannot be read: not a regular file (error 5)"},
      {"/exit_code", "5"}},
     {"DATA\\TALLYRN.RUN ($DIR/DATA/TALLYRN.RUN): not read: not a regular file",
      "  a run started now stops with error 5: DATA\\TALLYRN.RUN cannot be read: not a regular file"},
     "refused 5", ""},
    {"a symbolic link to a lock of a running process",
     [](RunHarness& run, int64_t now) {
       WriteBytes(run / "DATA" / "OTHER.RUN", LockText(kRunning, SinceOf(now)));
       std::filesystem::create_symlink("OTHER.RUN", LockPath(run));
     },
     {{"/run_lock/state", "unreadable"}, {"/journal/next_run/exit_code", "3"}, {"/exit_code", "3"}}, {}, "refused 3",
     ""},
};

std::string Expand(std::string text, const RunHarness& run, int64_t now) {
  const std::pair<std::string, std::string> values[] = {{"$DIR", run.dir.path().string()},
                                                        {"$SINCE", LocalTimeText(SinceOf(now))}};
  for (const auto& [from, to] : values) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// Each lock as the inspector shows it, and the program started on it
// afterwards: refused while the inspector says it is held, breaking it
// for the inspector's reason otherwise.
TEST(InspectRunLock, ShowsTheLockAndWhatARunStartedNowDoes) {
  for (const LockCase& c : kCases) {
    RunHarness run;
    MakeModule(run);
    const int64_t now = static_cast<int64_t>(time(nullptr));
    c.make(run, now);
    const Report report = ReportOf(run, now);
    const std::string json_text = RenderJson(report);
    const Json json = Json::parse(json_text);
    for (const auto& [pointer, value] : c.json) {
      const Json::json_pointer at(pointer);
      if (!json.contains(at)) {
        ADD_FAILURE() << c.name << ": no " << pointer;
        continue;
      }
      EXPECT_EQ(Dump(json.at(at)), Expand(value, run, now)) << c.name << ": " << pointer;
    }
    const std::string text = "\n" + RenderText(report);
    for (const std::string& line : c.lines) {
      const std::string want = Expand(line, run, now);
      EXPECT_NE(text.find("\n" + want + "\n"), std::string::npos) << c.name << ": " << want << "\n" << text;
    }
    EXPECT_EQ(UnfitForDisplay(text, true), "") << c.name;
    ExpectStringsFit(nlohmann::json::parse(json_text));
    EXPECT_EQ(Prediction(json), c.prediction) << c.name;

    testing::TempDir log_dir;
    const std::string log = (log_dir / "run.log").string();
    const Outcome outcome = run.Run({"--log", log});
    std::string broken_for;
    EXPECT_EQ(RunDid(testing::ReadBytes(log), outcome.exit_code, broken_for), c.prediction)
        << c.name << ": " << outcome.detail;
    EXPECT_EQ(broken_for, c.broken_for) << c.name;
    // A refused run leaves the lock as it found it; one that ran removes its own.
    std::error_code ignored;
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(LockPath(run), ignored)), outcome.exit_code != 0)
        << c.name;
  }
}

}  // namespace
}  // namespace tallyrn::inspect
