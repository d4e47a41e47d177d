// The syncs of the durability promise, read off the file calls of a whole
// night: each file the run changes is on the disk before the journal is
// written again, and the run journal is on the disk ahead of every change
// that a resumed night could not decide from the files themselves.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/durability_promise.h"
#include "support/harness.h"
#include "support/night_module.h"

namespace tallyrn {
namespace {

using testing::BrokenPromises;
using testing::FsCall;
using testing::MakeNightModule;
using testing::RunHarness;
using NumberedCall = testing::FaultyFileSystem::NumberedCall;

TEST(Durability, EachChangeIsSyncedBeforeTheJournalGoesOnAndTheJournalAheadOfIt) {
  for (bool ledger_exists : {false, true}) {
    RunHarness run;
    MakeNightModule(run, ledger_exists);
    ASSERT_EQ(run.Run().exit_code, 0);
    int syncs = 0;
    for (const NumberedCall& call : run.fs.numbered) syncs += call.call == FsCall::kSync;
    ASSERT_GT(syncs, 0);
    EXPECT_EQ(BrokenPromises(run.fs.numbered, run.dir.path().string()), "")
        << (ledger_exists ? "with a ledger" : "without a ledger");
  }
}

}  // namespace
}  // namespace tallyrn
