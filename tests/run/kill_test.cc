// The built program killed (SIGKILL) at points of a real night, then run
// again until the night is finished: every shop settled exactly once, each
// statement agreeing with the host record, the ledger and the roster.

#include <gtest/gtest.h>

#include "economy/records.h"
#include "run/shop_config.h"
#include "support/harness.h"
#include "support/process.h"
#include "support/statements.h"

namespace tallyrn {
namespace {

using testing::MakeHost;
using testing::MakeShop;
using testing::ReadBytes;
using testing::WriteBytes;

constexpr int kShops = 6;

std::string Owner(int i) { return "Owner" + std::to_string(i); }

void MakeModule(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "DATA");
  std::filesystem::create_directories(dir / "HOST");
  std::filesystem::copy_file(TALLYRN_BINARY, dir / "tallyrn");
  ShopConfig config;
  config.SetGamePath("HOST\\");
  WriteBytes(dir / "DATA" / "SHOP.CFG", ImageOf(config));
  std::vector<ShopPlayerRec> roster;
  std::vector<HostPlayerRec> hosts;
  for (int i = 0; i < kShops; ++i) {
    roster.push_back(MakeShop(Owner(i), "U", 1));
    roster.back().SetDayCount(static_cast<uint16_t>(i));
    // The odd ones have nothing and run into debt.
    hosts.push_back(MakeHost(Owner(i), i % 2 == 1 ? 0 : 5000, i % 2 == 1 ? 0 : 2000000, 40 + i));
    if (i % 3 == 0) WriteBytes(dir / "HOST" / ("Mail" + std::to_string(i) + ".DAT"), "earlier mail\r\n");
  }
  WriteBytes(dir / "DATA" / "PLAYER.DAT", ImageOf(roster));
  WriteBytes(dir / "HOST" / "player.dat", ImageOf(hosts));
}

void ExpectSettledOnce(const std::filesystem::path& dir, const std::string& name) {
  const std::string roster = ReadBytes(dir / "DATA" / "PLAYER.DAT");
  const std::string hosts = ReadBytes(dir / "HOST" / "player.dat");
  const std::string ledger =
      std::filesystem::exists(dir / "DATA" / "Minus.DAT") ? ReadBytes(dir / "DATA" / "Minus.DAT") : "";
  for (int i = 0; i < kShops; ++i) {
    const std::string shop = name + ", " + Owner(i);
    EXPECT_EQ(RecordAt<ShopPlayerRec>(roster, i).DayCount(), i + 1) << shop;
    const std::string mail = ReadBytes(dir / "HOST" / ("Mail" + std::to_string(i) + ".DAT"));
    EXPECT_EQ(testing::Count(mail, "Good luck tommorow.."), 1u) << shop;
    const HostPlayerRec host = RecordAt<HostPlayerRec>(hosts, i);
    EXPECT_EQ(testing::StatementValue(mail, "Bank account now: `0"), host.Bank()) << shop;
    EXPECT_EQ(testing::StatementValue(mail, "Gold in hand now: `0"), host.Gold()) << shop;
    const int64_t debt = testing::StatementValue(mail, "YOU NEED TO REPAY US: ");
    int64_t owed = 0;
    for (const DebtRecord& entry : WholeRecords<DebtRecord>(ledger)) {
      if (entry.Handle().str() == Owner(i)) owed += entry.Amount();
    }
    EXPECT_EQ(owed, debt == INT64_MIN ? 0 : debt) << shop;
  }
}

TEST(Kill, NightKilledAtAnyPointIsFinishedByTheNextRuns) {
  // The night's waits alone last 3 s (6 records at 0.5 s), so a load on the
  // machine only makes it longer: every point here falls inside it.
  for (int kill_after_ms : {150, 700, 1300, 1900, 2400}) {
    testing::TempDir dir;
    MakeModule(dir.path());
    const std::string name = "killed after " + std::to_string(kill_after_ms) + " ms";
    testing::ProcessResult killed = testing::RunProcess(TALLYRN_BINARY, {}, dir.path(), {}, kill_after_ms);
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL) << name;
    int exit_code = -1;
    for (int run = 0; run < 3 && exit_code != 0; ++run) {
      exit_code = testing::RunProcess(TALLYRN_BINARY, {}, dir.path()).exit_code;
    }
    EXPECT_EQ(exit_code, 0) << name;
    EXPECT_EQ(testing::RunProcess(TALLYRN_BINARY, {}, dir.path()).exit_code, 2) << name;  // finished
    ExpectSettledOnce(dir.path(), name);
  }
}

}  // namespace
}  // namespace tallyrn
