// The built program killed (SIGKILL) at points of a real night, then run
// again until the night is finished: every shop settled exactly once, each
// statement agreeing with the host record, the ledger and the roster.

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

}  // namespace
}  // namespace tallyrn
