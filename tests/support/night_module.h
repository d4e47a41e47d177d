#pragma once

#include <map>
#include <string>

#include "support/harness.h"

namespace tallyrn::testing {

// The night that the tests of stops and resumes play: a payer whose mail
// ends in an end-of-file byte, a player without a shop, a debtor without a
// mail file (and, without `ledger_exists`, without a ledger), and a debtor
// whose ledger entry (with `ledger_exists`) is spelled with a colour code
// and in another case. The host directory is "HOST".
void MakeNightModule(RunHarness& run, bool ledger_exists);

// Runs the night of MakeNightModule's module to a stop (exit 101) with its
// last shop, the debtor "Owing" (record 4), under way: its ledger written,
// its host file's locks not yet taken, so that the stopped run leaves no
// lock file behind. Returns the stopped run's outcome.
Outcome StopWithTheLastShopUnderWay(RunHarness& run);

// Every file of the module but the run's own journal and stamp, by name;
// the ledgers by their entries' fields, since the bytes after a name's last
// character come from the working record of whichever shop last used it,
// which differs when a night is resumed.
std::map<std::string, std::string> ModuleFiles(const RunHarness& run);

// Where `got` departs from `want`: " missing:NAME", " differs:NAME" and
// " extra:NAME" for each such file; empty when they agree.
std::string Differences(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got);

}  // namespace tallyrn::testing
