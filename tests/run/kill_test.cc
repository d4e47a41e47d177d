// The built program killed (SIGKILL) at points of a real night, or stopped
// by a signal that is the operator's break, then run again until the night
// is finished: every shop settled exactly once, each statement agreeing with
// the host record, the ledger and the roster.

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/process.h"
#include "support/process_night.h"

namespace tallyrn {
namespace {

TEST(Kill, NightKilledAtAnyPointIsFinishedByTheNextRuns) {
  // The night's waits alone last 3 s (6 records at 0.5 s), so a load on the
  // machine only makes it longer: every point here falls inside it.
  for (int kill_after_ms : {150, 700, 1300, 1900, 2400}) {
    testing::TempDir dir;
    testing::MakeProcessNight(dir.path());
    const std::string name = "killed after " + std::to_string(kill_after_ms) + " ms";
    testing::ProcessResult killed = testing::RunProcess(TALLYRN_BINARY, {}, dir.path(), {}, kill_after_ms);
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL) << name;
    int exit_code = -1;
    for (int run = 0; run < 3 && exit_code != 0; ++run) {
      exit_code = testing::RunProcess(TALLYRN_BINARY, {}, dir.path()).exit_code;
    }
    EXPECT_EQ(exit_code, 0) << name;
    EXPECT_EQ(testing::RunProcess(TALLYRN_BINARY, {}, dir.path()).exit_code, 2) << name;  // finished
    testing::ExpectProcessNightSettledOnce(dir.path(), name);
  }
}

// SIGTERM, and a hang-up of a run without a terminal (the login or the job
// that started it gone), are the operator's break: the shop under way is
// finished, the record says so, and the next start resumes the night.
TEST(Kill, TerminationOrHangUpWithoutATerminalIsABreak) {
  for (int signal_number : {SIGTERM, SIGHUP}) {
    testing::TempDir dir;
    testing::MakeProcessNight(dir.path());
    const std::string name = signal_number == SIGTERM ? "SIGTERM" : "SIGHUP";
    testing::StartedProcess night(TALLYRN_BINARY, {}, dir.path());
    // Well inside the night on any machine: its waits alone last 3 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
    while (std::chrono::steady_clock::now() < deadline && night.Running()) usleep(1000);
    ASSERT_TRUE(night.Running()) << name;
    kill(night.pid(), signal_number);
    const testing::ProcessResult stopped = night.Wait();
    EXPECT_EQ(stopped.exit_code, 255) << name << "\n" << stopped.err;
    EXPECT_NE(stopped.out.find(" tallyrn: break record="), std::string::npos) << name << "\n" << stopped.out;
    EXPECT_NE(stopped.out.find(" tallyrn: end "), std::string::npos) << name;
    // No key was pressed: the screen shows no "^C".
    EXPECT_EQ(testing::WithoutRecord(stopped.out).find("^C"), std::string::npos) << name << "\n" << stopped.out;
    EXPECT_EQ(testing::RunProcess(TALLYRN_BINARY, {}, dir.path()).exit_code, 0) << name;
    testing::ExpectProcessNightSettledOnce(dir.path(), name);
  }
}

}  // namespace
}  // namespace tallyrn
