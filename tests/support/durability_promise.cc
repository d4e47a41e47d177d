#include "support/durability_promise.h"

#include <set>

namespace tallyrn::testing {
namespace {

using NumberedCall = FaultyFileSystem::NumberedCall;

bool Changes(const NumberedCall& call) {
  return call.call == FsCall::kWrite || call.call == FsCall::kTruncate || call.call == FsCall::kLink ||
         (call.call == FsCall::kOpen && call.creates);
}

// The files whose changes a resumed night decides only from the journal's
// entry for them: the host player file, the ledger and the mail files.
bool ChangedUnderTheJournal(const std::string& path) {
  return path == "HOST/player.dat" || path.rfind("DATA/M", 0) == 0 || path.rfind("HOST/Mail", 0) == 0;
}

// A rewrite's temporary file: the log of its span is in the journal entry
// synced just before the rewrite's write, so the journal's sync stands for
// the temporary file's.
bool RewriteTemporary(const std::string& path) { return path == "HOST/Temp.IGM" || path == "DATA/$$SHOP$$.TMP"; }

// The roster: its write-backs are made again from the journal's complete
// entries by a start after a power cut, and synced before the pass is
// recorded as done.
bool Roster(const std::string& path) { return path == "DATA/PLAYER.DAT"; }

}  // namespace

std::string BrokenPromises(const std::vector<NumberedCall>& calls, const std::string& module) {
  std::string broken;
  std::set<std::string> unsynced;  // written since their last sync
  bool journal_unsynced = false;
  bool data_directory_synced = false;
  bool roster_unsynced = false;
  for (size_t i = 0; i < calls.size(); ++i) {
    const NumberedCall& call = calls[i];
    const std::string path = call.path.rfind(module + "/", 0) == 0 ? call.path.substr(module.size() + 1) : call.path;
    const std::string at = "call " + std::to_string(i + 1) + " on " + path + ": ";
    if (call.call == FsCall::kSync) {
      unsynced.erase(path);
      if (Roster(path)) roster_unsynced = false;
      if (path == "DATA/TALLYRN.JNL") {
        journal_unsynced = false;
        std::erase_if(unsynced, RewriteTemporary);
      }
      if (path == "DATA") data_directory_synced = true;
      continue;
    }
    // Lock files are created empty and never written; a file opened to
    // be read or created empty holds nothing yet to lose.
    if (!Changes(call) || call.call == FsCall::kOpen) continue;
    // The run's lock holds no data: a power cut that loses it loses nothing.
    if (path.rfind("DATA/TALLYRN.RUN", 0) == 0) continue;
    if (path == "DATA/TALLYRN.JNL") {
      // Its next entries may tell a step done.
      for (const std::string& other : unsynced) {
        if (!RewriteTemporary(other)) broken += "\n" + at + "the journal written while the change of " + other + " is not synced";
      }
      std::erase_if(unsynced, [](const std::string& other) { return !RewriteTemporary(other); });
      journal_unsynced = true;
      continue;
    }
    if (Roster(path)) {
      roster_unsynced = true;
      continue;
    }
    if (path == "LASTTIME.DAT") {
      // Not synced itself: a stamp without its day entry would refuse a
      // night that never ran.
      if (journal_unsynced || !data_directory_synced) broken += "\n" + at + "the stamp is written ahead of the journal";
      continue;
    }
    if (ChangedUnderTheJournal(path) && journal_unsynced) broken += "\n" + at + "changed ahead of its journal entry";
    // A link gives synced data a new name: what changes is its directory.
    unsynced.insert(call.call == FsCall::kLink ? path.substr(0, path.find_last_of('/')) : path);
  }
  for (const std::string& other : unsynced) broken += "\nthe night ends with the change of " + other + " not synced";
  if (journal_unsynced) broken += "\nthe night ends with the journal's last entry not synced";
  if (roster_unsynced) broken += "\nthe night ends with the roster's write-backs not synced";
  return broken;
}

}  // namespace tallyrn::testing
