// The module's run lock in the whole program: a start while another run
// holds it is refused with nothing read or changed; a lock whose holder is
// gone, or that is stale, is broken; a run whose lock is taken over while
// it is held up stops before it changes anything more.

#include "run/run_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/processes.h"
#include "support/harness.h"
#include "support/night_module.h"

namespace tallyrn {
namespace {

using testing::ReadBytes;
using testing::RunHarness;
using testing::WriteBytes;

std::filesystem::path LockPath(const RunHarness& run) { return run / "DATA" / "TALLYRN.RUN"; }

TEST(RunLock, StartFindingALockIsRefusedOrBreaksItByItsHolder) {
  // Where this machine can see the holder's process (its boot, its PID and
  // time namespaces) that process tells; where it shares only the boot
  // clock, the age of the last refresh tells; elsewhere the start watches
  // the lock's refreshes. The lock file's modification time never counts:
  // every lock here was last modified an hour ago.
  enum class Holder { kRunning, kStopped, kGone };
  struct Case {
    const char* name;
    std::optional<ProcessId> holder;  // none: a lock whose text cannot be read
    Holder process;
    int refreshed_seconds_ago;  // on the boot clock the lock gives (-1: no time in it)
    bool refreshed_while_watched;
    int exit_code;
    const char* event;  // in the run record
  };
  const ProcessId here = testing::FakeProcesses::Here(77, 1);
  ProcessId other_namespace = here;
  other_namespace.pid_ns = 99;
  ProcessId other_boot = here;
  other_boot.boot = "old-boot";
  ProcessId other_machine_same_name = other_boot;
  other_machine_same_name.machine = "another machine";
  const ProcessId elsewhere{"othernode", "other-boot", 77, 1, 7, 8, "other-machine"};
  const ProcessId earlier_version{"testhost", "test-boot", 77, 1};
  const Case cases[] = {
      {"this machine's run, running", here, Holder::kRunning, 5, false, kExitRunning, "refused reason=running"},
      {"this machine's run, gone", here, Holder::kGone, 5, false, 0, "reason=process_gone"},
      {"this machine's run, stopped lately", here, Holder::kStopped, 30, false, kExitRunning,
       "refused reason=stopped"},
      {"this machine's run, stopped for long", here, Holder::kStopped, 130, false, 0, "reason=stale"},
      {"this machine's run, running but held up for long", here, Holder::kRunning, 130, false, 0, "reason=stale"},
      {"a run in another PID namespace, refreshed lately", other_namespace, Holder::kGone, 30, false, kExitRunning,
       "refused reason=running"},
      {"a run in another PID namespace, not refreshed for long", other_namespace, Holder::kGone, 130, false, 0,
       "reason=stale"},
      {"this machine's run before it started again", other_boot, Holder::kGone, 5, false, 0, "reason=process_gone"},
      {"another machine's of the same host name", other_machine_same_name, Holder::kGone, 5, false, 0,
       "reason=stale"},
      {"another node's run, refreshed while watched", elsewhere, Holder::kGone, 5, true, kExitRunning,
       "refused reason=running"},
      {"another node's run, not refreshed", elsewhere, Holder::kGone, 5, false, 0, "lock_watched"},
      {"an earlier version's lock", earlier_version, Holder::kGone, -1, false, 0, "reason=stale"},
      {"a lock that cannot be read", std::nullopt, Holder::kGone, -1, false, 0, "reason=stale"},
  };
  for (const Case& c : cases) {
    RunHarness run;
    testing::MakeNightModule(run, false);
    run.clock.Pass(300 * 1000);  // the boot clock well past the ages of the cases
    RunLockHolder holder{c.holder.value_or(ProcessId{}), 1000, {}, false, "holder-token", 3, 0};
    if (c.refreshed_seconds_ago >= 0) {
      holder.refreshed_us = run.clock.MonotonicMicros() - int64_t{c.refreshed_seconds_ago} * 1000000;
    }
    const auto write_lock = [&] {
      WriteBytes(LockPath(run), c.holder ? RunLockText(holder) : std::string(""));
      std::filesystem::last_write_time(LockPath(run),
                                       std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    };
    write_lock();
    if (c.refreshed_while_watched) {
      run.clock.At(run.clock.MonotonicMicros() + 9 * 1000000, [&] {
        ++holder.refresh;
        write_lock();
      });
    }
    if (c.process == Holder::kRunning && c.holder) run.processes.running.insert(c.holder->pid);
    if (c.process == Holder::kStopped && c.holder) run.processes.stopped.insert(c.holder->pid);
    testing::TempDir log;
    const Outcome outcome = run.Run({"--log", (log / "record").string()});
    const std::string record = ReadBytes(log / "record");
    EXPECT_EQ(outcome.exit_code, c.exit_code) << c.name << ": " << outcome.detail;
    EXPECT_NE(record.find(c.event), std::string::npos) << c.name << ": " << record;
    if (c.exit_code == kExitRunning) {
      // Nothing of the night read or changed: not even the stamp.
      EXPECT_FALSE(std::filesystem::exists(run / "LASTTIME.DAT")) << c.name;
      EXPECT_NE(outcome.detail.find("another run of the module"), std::string::npos) << c.name;
      EXPECT_NE(outcome.detail.find("process 77 on host " + c.holder->host), std::string::npos) << c.name;
      if (c.process == Holder::kStopped) {
        EXPECT_NE(outcome.detail.find("kill -CONT 77"), std::string::npos) << c.name << ": " << outcome.detail;
      }
    } else {
      EXPECT_FALSE(std::filesystem::exists(LockPath(run))) << c.name << ": the run's own lock stays";
      EXPECT_NE(record.find("settled"), std::string::npos) << c.name << ": " << record;
    }
  }
}

// Held up past the stale time (stopped, say) while another run broke its
// lock and took it, or the lock removed under it (a tidy-up job) a while
// before its next change: the run stops at its next change and leaves the
// other run's lock and journal as they are. Taking a lock file of a shared
// file proves nothing by itself.
TEST(RunLock, RunWhoseLockWasTakenOverStopsBeforeItsNextChange) {
  enum class When { kInAWait, kInARewrite, kTakingALockFile, kRemoved };
  const std::pair<When, const char*> cases[] = {
      {When::kInAWait, "held up in a wait"},
      {When::kInARewrite, "held up in a rewrite"},
      {When::kTakingALockFile, "held up as it takes a lock file"},
      {When::kRemoved, "its lock removed"},
  };
  for (const auto& [when, name] : cases) {
    RunHarness run;
    testing::MakeNightModule(run, false);
    const ProcessId other{"othernode", "other-boot", 4242, 9};
    const std::string other_lock = RunLockText(RunLockHolder{other, 2000, {}, false, "other-token"});
    std::string journal_then;
    std::string host_then;
    bool taken_over = false;
    const auto take_over = [&, when = when] {
      if (taken_over) return;
      taken_over = true;
      std::filesystem::remove(LockPath(run));
      if (when != When::kRemoved) WriteBytes(LockPath(run), other_lock);
      journal_then = ReadBytes(run / "DATA" / "TALLYRN.JNL");
      host_then = ReadBytes(run / "HOST" / "player.dat");
      run.clock.WaitMs(when == When::kRemoved ? static_cast<int>(kRunLockProofSeconds * 1000)
                                              : static_cast<int>(kRunLockStaleSeconds * 1000));
    };
    bool temp_written = false;
    if (when == When::kInARewrite) {
      // As the journal's sync begins, after the span's write to the
      // temporary file and the journal's entries: the host file's write
      // comes next.
      run.fs.before_each_call = [&] {
        if (run.fs.numbered.empty()) return;
        const auto& call = run.fs.numbered.back();
        if (call.call == testing::FsCall::kWrite && call.path.find("Temp.IGM") != std::string::npos) {
          temp_written = true;
        }
        if (temp_written && call.call == testing::FsCall::kWrite && call.path.find("TALLYRN.JNL") != std::string::npos) {
          take_over();
        }
      };
    } else if (when == When::kTakingALockFile) {
      // As the second shop's look-up takes the host file's lock.
      int takes = 0;
      run.fs.before_each_call = [&, takes]() mutable {
        if (run.fs.numbered.empty()) return;
        const auto& call = run.fs.numbered.back();
        if (call.call == testing::FsCall::kOpen && call.creates && call.path.find("Player.DaX") != std::string::npos &&
            ++takes == 2) {
          take_over();
        }
      };
    } else {
      run.clock.At(2500000, take_over);
    }
    testing::TempDir log;
    const Outcome outcome = run.Run({"--log", (log / "record").string()});
    ASSERT_TRUE(taken_over) << name;
    EXPECT_EQ(outcome.exit_code, kExitRunning) << name << ": " << outcome.detail;
    EXPECT_NE(ReadBytes(log / "record").find("lock_lost"), std::string::npos) << name;
    if (when == When::kRemoved) EXPECT_FALSE(std::filesystem::exists(LockPath(run))) << name;
    else EXPECT_EQ(ReadBytes(LockPath(run)), other_lock) << name;
    EXPECT_EQ(ReadBytes(run / "DATA" / "TALLYRN.JNL"), journal_then) << name;
    EXPECT_EQ(ReadBytes(run / "HOST" / "player.dat"), host_then) << name;
  }
}

// A failure stop leaves the lock files it holds, as the host game's
// programs do; its run lock says which, and the next start removes those
// still as the stopped run created them, never another program's lock of
// the same name.
TEST(RunLock, NextStartRemovesTheLockFilesAStoppedRunHeld) {
  for (bool replaced : {false, true}) {
    const std::string name = replaced ? "a lock another program made since" : "the stopped run's locks";
    RunHarness run;
    testing::MakeNightModule(run, false);
    run.fs.FailOn(testing::FsCall::kWrite, "player.dat", EIO);
    ASSERT_EQ(run.Run().exit_code, 101) << name;
    run.fs.faults.clear();
    ASSERT_TRUE(std::filesystem::exists(run / "HOST" / "Temp.IGX")) << name;
    ASSERT_TRUE(std::filesystem::exists(run / "HOST" / "Player.DaX")) << name;
    if (replaced) {
      WriteBytes(run / "HOST" / "other", "");
      std::filesystem::rename(run / "HOST" / "other", run / "HOST" / "Player.DaX");
    }
    testing::TempDir log;
    const Outcome outcome = run.Run({"--log", (log / "record").string()});
    EXPECT_EQ(outcome.exit_code, 0) << name << ": " << outcome.detail;
    const std::string record = ReadBytes(log / "record");
    EXPECT_NE(record.find("lock_removed name=" + (run / "HOST" / "Temp.IGX").string()), std::string::npos)
        << name << ": " << record;
    EXPECT_EQ(record.find("lock_removed name=" + (run / "HOST" / "Player.DaX").string()) == std::string::npos,
              replaced)
        << name << ": " << record;
  }
}

TEST(RunLock, NoFileOfTheLockStaysAfterARun) {
  for (bool fails : {false, true}) {
    RunHarness run;
    testing::MakeNightModule(run, false);
    EXPECT_EQ((fails ? testing::StopWithTheLastShopUnderWay(run) : run.Run()).exit_code, fails ? 101 : 0);
    for (const auto& entry : std::filesystem::directory_iterator(run / "DATA")) {
      EXPECT_EQ(entry.path().filename().string().rfind("TALLYRN.RUN", 0), std::string::npos)
          << entry.path() << (fails ? " after a failure" : "");
    }
  }
}

}  // namespace
}  // namespace tallyrn
