// The built program's day while other programs of the module's world use the
// shared files at the same time: peers (tools/peer) that keep to the
// lock-file convention, each with its own spelling of the lock files, add to
// players' gold and bank and to debt entries throughout the run.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "economy/records.h"
#include "hostgame/host_records.h"
#include "platform/record_image.h"
#include "run/shop_config.h"
#include "support/harness.h"
#include "support/process.h"
#include "support/process_night.h"
#include "support/statements.h"

namespace tallyrn {
namespace {

using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

constexpr int kShops = 24;
constexpr int kPeers = 6;

std::string Owner(int i) { return "Owner" + std::to_string(100 + i).substr(1); }
// Every second shop cannot pay its day: twenty wages of 40000 against a
// purse of 150.
bool Poor(int i) { return i % 2 == 1; }
// A poor owner whose debt entry is already in the ledger (the others get
// new entries).
bool InLedger(int i) { return i % 4 == 1; }

// The module: a roster of Fast-Food shops, the host game's player file in
// HOST with the owners among other players, a ledger of old debts.
struct Module {
  TempDir dir;
  std::filesystem::path root = dir / "module";
  std::filesystem::path host = root / "HOST" / "player.dat";
  std::filesystem::path ledger = root / "DATA" / "MINUS.DAT";
  std::map<std::string, size_t> host_index;  // owner -> position in the player file

  Module() {
    testing::MakeBuiltProgramModule(root);

    std::vector<ShopPlayerRec> roster;
    std::vector<HostPlayerRec> players{testing::MakeHost("Sysop", 500, 0, 7)};
    std::vector<DebtRecord> debts;
    for (int i = 0; i < kShops; ++i) {
      ShopPlayerRec shop = testing::MakeShop(Owner(i), "User " + Owner(i), 1, "Shop of " + Owner(i));
      // A poor shop's first day takes too little to cover its wages.
      shop.SetDayCount(static_cast<uint16_t>(Poor(i) ? 0 : i % 5));
      if (Poor(i)) {
        for (int w = 1; w <= ShopPlayerRec::kWorkerSlots; ++w) {
          WorkerSlot slot;
          slot.SetWage(40000);
          shop.SetWorker(w, slot);
        }
      }
      roster.push_back(shop);
      // Other players stand between the owners.
      if (i % 4 == 0) players.push_back(testing::MakeHost("Bystander" + std::to_string(i), 70, 80, 100 + i));
      host_index[Owner(i)] = players.size();
      players.push_back(testing::MakeHost(Owner(i), Poor(i) ? 100 : 20000, Poor(i) ? 50 : 5000000, 200 + i));
      if (InLedger(i)) {
        DebtRecord debt;
        debt.SetUserName("User " + Owner(i));
        debt.SetHandle(Owner(i));
        debt.SetAmount(1000 + i);
        debt.SetCarried(static_cast<uint16_t>(i));
        debts.push_back(debt);
      }
    }
    for (int i = 0; i < 4; ++i) {
      DebtRecord debt;
      debt.SetUserName("Stranger");
      debt.SetHandle("Stranger" + std::to_string(i));
      debt.SetAmount(500 * i);
      debts.push_back(debt);
    }
    WriteBytes(root / "DATA" / "PLAYER.DAT", ImageOf(roster));
    WriteBytes(host, ImageOf(players));
    WriteBytes(ledger, ImageOf(debts));
  }
};

// What the peers added, summed over all of them, and what they saw.
struct PeerTotals {
  std::map<std::pair<size_t, bool>, int64_t> host;  // (record, bank) -> added
  std::map<size_t, int64_t> ledger;                 // entry -> added
  std::map<std::string, int64_t> problems;          // clashes, lost, shrunk, replaced
  int64_t holds = 0;
};

// Adds one peer's report to `totals`; false when it is not one.
bool AddReport(const std::string& report, PeerTotals& totals) {
  std::istringstream in(report);
  std::string word;
  bool ended = false;
  while (in >> word) {
    if (word == "host") {
      size_t k;
      std::string field;
      int64_t n;
      in >> k >> field >> n;
      totals.host[{k, field == "bank"}] += n;
    } else if (word == "ledger") {
      size_t k;
      int64_t n;
      in >> k >> n;
      totals.ledger[k] += n;
    } else if (word == "holds") {
      int64_t n;
      in >> n;
      totals.holds += n;
      ended = true;
    } else {
      int64_t n;
      in >> n;
      totals.problems[word] += n;
    }
  }
  return ended && !in.bad();
}

using testing::Count;
using testing::StatementValue;

// A peer started in the background, its report going to `out`.
pid_t StartPeer(const std::vector<std::string>& args, const std::filesystem::path& out) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    std::vector<char*> argv{const_cast<char*>(TALLYRN_PEER_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TALLYRN_PEER_BINARY, argv.data());
    _exit(127);
  }
  return pid;
}

// Holds of one file that overlap in the peers' log: a start while another
// program's hold of the same file has not ended.
std::vector<std::string> OverlappingHolds(const std::string& log) {
  std::vector<std::string> overlaps;
  std::map<std::string, std::string> holder;  // file -> pid holding it
  std::istringstream in(log);
  std::string pid, file, what;
  while (in >> pid >> file >> what) {
    if (what == "start") {
      if (holder.count(file) != 0) overlaps.push_back(file + ": " + pid + " while " + holder[file]);
      holder[file] = pid;
    } else if (auto it = holder.find(file); it != holder.end() && it->second == pid) {
      holder.erase(it);
    }
  }
  return overlaps;
}

TEST(Peers, NoUpdateIsLostOrInventedWhileOthersShareTheFiles) {
  Module m;
  const std::string host_before = ReadBytes(m.host);
  const std::string ledger_before = ReadBytes(m.ledger);
  const std::string roster_before = ReadBytes(m.root / "DATA" / "PLAYER.DAT");
  struct stat host_st {}, ledger_st {};
  ASSERT_EQ(stat(m.host.c_str(), &host_st), 0);
  ASSERT_EQ(stat(m.ledger.c_str(), &ledger_st), 0);

  const auto log = m.dir / "holders.log";
  const auto stop = m.dir / "stop";
  std::vector<pid_t> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.push_back(StartPeer({(m.root / "HOST").string(), (m.root / "DATA").string(), std::to_string(p % 3),
                               log.string(), stop.string()},
                              m.dir / ("peer" + std::to_string(p) + ".out")));
  }
  testing::ProcessResult run = testing::RunProcess(TALLYRN_BINARY, {}, m.root);
  WriteBytes(stop, "");
  PeerTotals totals;
  for (int p = 0; p < kPeers; ++p) {
    int status = 0;
    waitpid(peers[p], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer " << p;
    const std::string report = ReadBytes(m.dir / ("peer" + std::to_string(p) + ".out"));
    EXPECT_TRUE(AddReport(report, totals)) << "peer " << p << ": " << report;
  }
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_GT(totals.holds, 100) << "the peers hardly ran";

  // Nobody ever held a file that another held.
  for (const auto& [problem, n] : totals.problems) EXPECT_EQ(n, 0) << problem;
  EXPECT_EQ(OverlappingHolds(ReadBytes(log)), std::vector<std::string>{});

  // The shared files are the same files, written in place.
  struct stat st {};
  ASSERT_EQ(stat(m.host.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, host_st.st_ino);
  ASSERT_EQ(stat(m.ledger.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, ledger_st.st_ino);

  // Each owner's statement: the day's change of his gold and bank, and his
  // debt.
  struct Statement {
    int64_t gold_change, bank_change, debt;
  };
  std::map<size_t, Statement> statements;  // by host position
  for (int i = 0; i < kShops; ++i) {
    const size_t k = m.host_index[Owner(i)];
    const std::string mail = ReadBytes(m.root / "HOST" / ("Mail" + std::to_string(k) + ".DAT"));
    ASSERT_EQ(Count(mail, "Good luck tommorow.."), 1u) << Owner(i) << ": " << mail;
    Statement s{StatementValue(mail, "Gold in hand now: `0") - StatementValue(mail, "Old gold in hand: `0"),
                StatementValue(mail, "Bank account now: `0") - StatementValue(mail, "Old bank account: `0"),
                Count(mail, "YOU NEED TO REPAY US: ") == 0 ? 0 : StatementValue(mail, "YOU NEED TO REPAY US: ")};
    EXPECT_EQ(s.debt != 0, Poor(i)) << Owner(i);
    statements[k] = s;
  }

  // The player file: start + the peers' additions + the day's change, every
  // other byte as it was.
  const std::string host_after = ReadBytes(m.host);
  ASSERT_EQ(host_after.size(), host_before.size());
  for (size_t k = 0; k < host_before.size() / HostPlayerRec::kSize; ++k) {
    HostPlayerRec before = RecordAt<HostPlayerRec>(host_before, k);
    HostPlayerRec after = RecordAt<HostPlayerRec>(host_after, k);
    const Statement s = statements.count(k) != 0 ? statements[k] : Statement{0, 0, 0};
    EXPECT_EQ(after.Gold(), before.Gold() + totals.host[std::make_pair(k, false)] + s.gold_change) << "gold of record " << k;
    EXPECT_EQ(after.Bank(), before.Bank() + totals.host[std::make_pair(k, true)] + s.bank_change) << "bank of record " << k;
    after.SetGold(before.Gold());
    after.SetBank(before.Bank());
    EXPECT_EQ(ImageOf(after), ImageOf(before)) << "record " << k;
  }

  // The ledger: every old entry in its place with the peers' additions and
  // its owner's debt, then a new entry for each poor owner who had none.
  const std::string ledger_after = ReadBytes(m.ledger);
  const std::vector<DebtRecord> old_entries = WholeRecords<DebtRecord>(ledger_before);
  const std::vector<DebtRecord> entries = WholeRecords<DebtRecord>(ledger_after);
  ASSERT_EQ(ledger_after.size() % DebtRecord::kSize, 0u);
  std::set<std::string> debtors_seen;
  for (size_t k = 0; k < entries.size(); ++k) {
    const std::string handle = entries[k].Handle().str();
    int64_t debt = 0;
    for (int i = 0; i < kShops; ++i) {
      if (Owner(i) == handle) debt = statements[m.host_index[Owner(i)]].debt;
    }
    if (debt != 0) {
      EXPECT_TRUE(debtors_seen.insert(handle).second) << "two entries for " << handle;
    }
    const int64_t start = k < old_entries.size() ? old_entries[k].Amount() : 0;
    EXPECT_EQ(entries[k].Amount(), start + totals.ledger[k] + debt) << "entry " << k << " (" << handle << ")";
    if (k < old_entries.size()) {
      EXPECT_EQ(entries[k].Handle(), old_entries[k].Handle()) << "entry " << k;
      EXPECT_EQ(entries[k].Carried(), old_entries[k].Carried()) << "entry " << k;
    } else {
      EXPECT_NE(debt, 0) << "entry " << k << " (" << handle << ") owes nothing";
    }
  }
  int poor = 0;
  for (int i = 0; i < kShops; ++i) poor += Poor(i);
  EXPECT_EQ(debtors_seen.size(), static_cast<size_t>(poor));

  // The roster: each day count one up, nothing else.
  const std::string roster_after = ReadBytes(m.root / "DATA" / "PLAYER.DAT");
  ASSERT_EQ(roster_after.size(), roster_before.size());
  for (size_t k = 0; k < kShops; ++k) {
    ShopPlayerRec expected = RecordAt<ShopPlayerRec>(roster_before, k);
    expected.SetDayCount(static_cast<uint16_t>(expected.DayCount() + 1));
    EXPECT_EQ(ImageOf(RecordAt<ShopPlayerRec>(roster_after, k)), ImageOf(expected)) << "roster record " << k;
  }
}

}  // namespace
}  // namespace tallyrn
