/*
 * Sets up a small module directory, stops a night part way through it and compares what runs leave
 * behind. A test can resume the stopped night, let the same night run through in another module,
 * and pass the ModuleFiles() of both to Differences(). Ledgers are reduced to their entries'
 * fields first, so bytes that no field shows do not count.
 */
#include "support/night_module.h"

#include <cerrno>
#include <filesystem>
#include <vector>

#include "economy/records.h"
#include "run/shop_config.h"

namespace tallyrn::testing {
namespace {

std::string LedgerFields(const std::string& ledger) {
  std::string fields;
  for (const DebtRecord& entry : WholeRecords<DebtRecord>(ledger)) {
    fields += entry.Handle().str() + "|" + entry.UserName().str() + "|" + std::to_string(entry.Amount()) + "|" +
              std::to_string(entry.Carried()) + ";";
  }
  // The size in bytes also tells apart ledgers whose listed fields agree but whose lengths do not.
  return fields + std::to_string(ledger.size());
}

}  // namespace

void MakeNightModule(RunHarness& run, bool ledger_exists) {
  std::filesystem::create_directory(run / "HOST");
  ShopConfig config;
  // Differs in case and separator from the directory made above, so the run has to map it to
  // "HOST".
  config.SetGamePath("host\\");
  WriteBytes(run / "DATA" / "SHOP.CFG", ImageOf(config));
  std::vector<ShopPlayerRec> roster = {MakeShop("Payer", "Pay Er", 1, "Rich Eats"), MakeShop("idle", "I", 0),
                                       MakeShop("newdebt", "N D", 1, "Stall"), MakeShop("Owing", "O W", 1, "Pies")};
  DismissWorkers(roster);
  roster[0].SetDayCount(3);
  run.WriteRoster(roster);
  // The seeds fill the bytes that MakeHost does not set with noise, so a run that loses them shows
  // up in a comparison.
  WriteBytes(run / "HOST" / "player.dat",
             ImageOf(std::vector<HostPlayerRec>{MakeHost("PAYER", 10, 900000, 3), MakeHost("newdebt", 5, 6, 4),
                                                MakeHost("OWING", 70, 80, 5)}));
  // The number is the host record's place, from 0: "newdebt", at 1, is the one left without a mail
  // file.
  WriteBytes(run / "HOST" / "Mail0.DAT", "old mail\r\n\x1a");
  WriteBytes(run / "HOST" / "Mail2.DAT", "hello\r\n");
  if (ledger_exists) {
    DebtRecord entry = DebtRecord::Default();
    entry.SetHandle("`4owING");
    entry.SetAmount(1000);
    WriteBytes(run / "DATA" / "MINUS.DAT", ImageOf(DebtRecord::Default()) + ImageOf(entry));
  }
}

Outcome StopWithTheLastShopUnderWay(RunHarness& run) {
  // The host file's temporary lock is taken by each shop's change: the
  // third time is the last shop's, after its ledger.
  run.fs.FailOn(FsCall::kOpen, "Temp.IGX", EIO, 2);
  const Outcome outcome = run.Run();
  // A resume with the same harness then starts with no fault set and none of the stopped run's
  // descriptors open.
  run.fs.faults.clear();
  run.fs.CloseLeaked();
  return outcome;
}

std::map<std::string, std::string> ModuleFiles(const RunHarness& run) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(run.dir.path())) {
    const std::string name = std::filesystem::relative(entry.path(), run.dir.path()).string();
    if (!entry.is_regular_file() || name == "LASTTIME.DAT" || name == "DATA/TALLYRN.JNL") continue;
    files[name] = name.rfind("DATA/M", 0) == 0 ? LedgerFields(ReadBytes(entry.path())) : ReadBytes(entry.path());
  }
  return files;
}

std::string Differences(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got) {
  std::string out;
  for (const auto& [name, bytes] : want) {
    auto it = got.find(name);
    if (it == got.end()) out += " missing:" + name;
    else if (it->second != bytes) out += " differs:" + name;
  }
  // Names in both maps were compared above; only those that `want` lacks are left to tell.
  for (const auto& [name, bytes] : got) {
    if (want.count(name) == 0) out += " extra:" + name;
  }
  return out;
}

}  // namespace tallyrn::testing
