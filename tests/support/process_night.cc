#include "support/process_night.h"

#include <gtest/gtest.h>

#include <vector>

#include "economy/records.h"
#include "run/shop_config.h"
#include "support/harness.h"
#include "support/statements.h"

namespace tallyrn::testing {
namespace {

std::string Owner(int i) { return "Owner" + std::to_string(i); }

}  // namespace

void MakeBuiltProgramModule(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "DATA");
  std::filesystem::create_directories(dir / "HOST");
  std::filesystem::copy_file(TALLYRN_BINARY, dir / "tallyrn");
  ShopConfig config;
  config.SetGamePath("HOST\\");
  WriteBytes(dir / "DATA" / "SHOP.CFG", ImageOf(config));
}

void MakeProcessNight(const std::filesystem::path& dir, int shops) {
  MakeBuiltProgramModule(dir);
  std::vector<ShopPlayerRec> roster;
  std::vector<HostPlayerRec> hosts;
  for (int i = 0; i < shops; ++i) {
    roster.push_back(MakeShop(Owner(i), "U", 1));
    roster.back().SetDayCount(static_cast<uint16_t>(i));
    // The odd ones have nothing and run into debt.
    hosts.push_back(MakeHost(Owner(i), i % 2 == 1 ? 0 : 5000, i % 2 == 1 ? -20000000 : 2000000, 40 + i));
    if (i % 3 == 0) WriteBytes(dir / "HOST" / ("Mail" + std::to_string(i) + ".DAT"), "earlier mail\r\n");
  }
  WriteBytes(dir / "DATA" / "PLAYER.DAT", ImageOf(roster));
  WriteBytes(dir / "HOST" / "player.dat", ImageOf(hosts));
}

void ExpectProcessNightSettledOnce(const std::filesystem::path& dir, const std::string& name) {
  const std::string roster = ReadBytes(dir / "DATA" / "PLAYER.DAT");
  const std::string hosts = ReadBytes(dir / "HOST" / "player.dat");
  const std::string ledger =
      std::filesystem::exists(dir / "DATA" / "Minus.DAT") ? ReadBytes(dir / "DATA" / "Minus.DAT") : "";
  const int shops = static_cast<int>(roster.size() / ShopPlayerRec::kSize);
  for (int i = 0; i < shops; ++i) {
    const std::string shop = name + ", " + Owner(i);
    EXPECT_EQ(RecordAt<ShopPlayerRec>(roster, i).DayCount(), i + 1) << shop;
    const std::string mail = ReadBytes(dir / "HOST" / ("Mail" + std::to_string(i) + ".DAT"));
    EXPECT_EQ(Count(mail, "Good luck tommorow.."), 1u) << shop;
    const HostPlayerRec host = RecordAt<HostPlayerRec>(hosts, i);
    EXPECT_EQ(StatementValue(mail, "Bank account now: `0"), host.Bank()) << shop;
    EXPECT_EQ(StatementValue(mail, "Gold in hand now: `0"), host.Gold()) << shop;
    const int64_t debt = StatementValue(mail, "YOU NEED TO REPAY US: ");
    int64_t owed = 0;
    for (const DebtRecord& entry : WholeRecords<DebtRecord>(ledger)) {
      if (entry.Handle().str() == Owner(i)) owed += entry.Amount();
    }
    EXPECT_EQ(owed, debt == INT64_MIN ? 0 : debt) << shop;
  }
}

}  // namespace tallyrn::testing
