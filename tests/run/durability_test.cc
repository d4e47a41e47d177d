// The syncs of the durability promise, read off the file calls of a whole
// night: each file the run changes is on the disk before it changes another,
// and the run journal is on the disk ahead of every change that a resumed
// night could not decide from the files themselves.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/night_module.h"

namespace tallyrn {
namespace {

using testing::FsCall;
using testing::MakeNightModule;
using testing::RunHarness;
using NumberedCall = testing::FaultyFileSystem::NumberedCall;

bool Changes(const NumberedCall& call) {
  return call.call == FsCall::kWrite || call.call == FsCall::kTruncate || call.call == FsCall::kLink ||
         (call.call == FsCall::kOpen && call.creates);
}

// The files whose changes a resumed night decides only from the journal's
// entry for them: the host player file, the ledger and the mail files.
bool ChangedUnderTheJournal(const std::string& path) {
  return path == "HOST/player.dat" || path.rfind("DATA/M", 0) == 0 || path.rfind("HOST/Mail", 0) == 0;
}

// What the night's calls break of the promise, one line each.
std::string BrokenPromises(const std::vector<NumberedCall>& calls, const std::string& module) {
  std::string broken;
  std::set<std::string> unsynced;  // written since their last sync
  bool journal_unsynced = false;
  bool data_directory_synced = false;
  for (size_t i = 0; i < calls.size(); ++i) {
    const NumberedCall& call = calls[i];
    const std::string path = call.path.rfind(module + "/", 0) == 0 ? call.path.substr(module.size() + 1) : call.path;
    const std::string at = "call " + std::to_string(i + 1) + " on " + path + ": ";
    if (call.call == FsCall::kSync) {
      unsynced.erase(path);
      if (path == "DATA/TALLYRN.JNL") journal_unsynced = false;
      if (path == "DATA") data_directory_synced = true;
      continue;
    }
    // Lock files are created empty and never written; a file opened to
    // be read or created empty holds nothing yet to lose.
    if (!Changes(call) || call.call == FsCall::kOpen) continue;
    // The run's lock holds no data: a power cut that loses it loses nothing.
    if (path.rfind("DATA/TALLYRN.RUN", 0) == 0) continue;
    if (path == "DATA/TALLYRN.JNL") {
      journal_unsynced = true;
      continue;
    }
    if (path == "LASTTIME.DAT") {
      // Not synced itself: a stamp without its day entry would refuse a
      // night that never ran.
      if (journal_unsynced || !data_directory_synced) broken += "\n" + at + "the stamp is written ahead of the journal";
      continue;
    }
    for (auto other = unsynced.begin(); other != unsynced.end();) {
      if (*other == path) {
        ++other;
        continue;
      }
      broken += "\n" + at + "changed while the change of " + *other + " is not synced";
      other = unsynced.erase(other);  // told once
    }
    if (ChangedUnderTheJournal(path) && journal_unsynced) broken += "\n" + at + "changed ahead of its journal entry";
    // A link gives synced data a new name: what changes is its directory.
    unsynced.insert(call.call == FsCall::kLink ? path.substr(0, path.find_last_of('/')) : path);
  }
  for (const std::string& other : unsynced) broken += "\nthe night ends with the change of " + other + " not synced";
  if (journal_unsynced) broken += "\nthe night ends with the journal's last entry not synced";
  return broken;
}

TEST(Durability, EachChangeIsSyncedBeforeTheNextAndTheJournalAheadOfIt) {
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
