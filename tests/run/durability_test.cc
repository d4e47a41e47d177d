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

// A shop's statement and its host record are written back to back, with
// the one journal sync before them, and their files are synced in the pause
// after the record (after the roster's write-back), where the wait takes
// the syncs' time: none of them stands between one change and the next.
TEST(Durability, TheMailAndHostFileSyncsAreMadeInThePauseAfterTheRecord) {
  RunHarness run;
  MakeNightModule(run, true);
  ASSERT_EQ(run.Run().exit_code, 0);
  const auto in = [&](const NumberedCall& call, const char* relative) {
    return call.path.rfind((run / relative).string(), 0) == 0;
  };
  int records = 0;
  bool in_record = false;  // from a statement's write to the roster's write-back
  for (size_t i = 0; i < run.fs.numbered.size(); ++i) {
    const NumberedCall& call = run.fs.numbered[i];
    if (call.call == FsCall::kWrite && in(call, "HOST/Mail")) in_record = true;
    if (call.call == FsCall::kWrite && in(call, "DATA/PLAYER.DAT") && in_record) {
      in_record = false;
      ++records;
    }
    if (in_record && call.call == FsCall::kSync) ADD_FAILURE() << "call " << i + 1 << ": a sync of " << call.path;
  }
  EXPECT_EQ(records, 3);  // the three shops whose owners the host file holds
}

}  // namespace
}  // namespace tallyrn
