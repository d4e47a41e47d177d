/*
 * Checks one shop's day: its takings, its costs, and their payment from the owner's bank and then
 * gold, with any shortfall told as debt. The tests script the random draws through Tally and
 * compare the tally, the changed host record and, where draw order matters, the bounds asked for.
 * Expected figures are worked by hand, so a changed order of draws or width of a product shows as
 * a wrong number. The last test goes through SettleShopDay, which also raises the day count and
 * finds the owner in the player file.
 */
#include "economy/settlement.h"

#include <gtest/gtest.h>

#include "support/harness.h"

namespace tallyrn {
namespace {

using testing::MakeShop;
using testing::TestContext;

WorkerSlot Worker(uint8_t kind, int32_t wage, uint8_t a, uint8_t b, uint8_t c) {
  WorkerSlot slot;
  slot.SetWorkerKind(kind);
  slot.SetWage(wage);
  slot.SetFactorA(a);
  slot.SetFactorB(b);
  slot.SetFactorC(c);
  return slot;
}

struct Tallied {
  DayTally tally;
  HostPlayerRec host;
};

// TallyShopDay pays out of `out.host` in place, so the returned host is the one after payment. It
// does not raise the day count; tests set the value already raised.
Tallied Tally(TestContext& t, const ShopPlayerRec& shop, int32_t gold, int32_t bank, std::deque<int32_t> draws) {
  t.random.script = std::move(draws);
  Tallied out{DayTally{}, testing::MakeHost("x", gold, bank)};
  StatusScreenTally screen(t.console);
  out.tally = TallyShopDay(shop, out.host, t.random, screen);
  return out;
}

TEST(TallyShopDay, FirstWorkedExample) {
  TestContext t;
  ShopPlayerRec shop = MakeShop("bob", "Bob", 1);
  shop.SetDayCount(5);  // raised from 4
  shop.SetWorker(1, Worker(1, 300, 0, 10, 0));
  // Base: 5 * (1 + 2) * (1000 + 500) = 22500. Worker: (500 + 100) * (1 + 4) * 10 = 30000. The
  // fifth draw makes the multiplier 2 + 1, so 52500 * 3 = 157500. Costs are the wage 300 and
  // 105000 plus the last draw, 0.
  Tallied r = Tally(t, shop, 200, 1000, {2, 500, 100, 4, 1, 0});
  EXPECT_EQ(r.tally.Earned, 157500);
  EXPECT_EQ(r.tally.Costs, 105300);
  EXPECT_EQ(r.tally.EarnedShown, 157500);
  EXPECT_EQ(r.tally.CostsShown, 105300);
  EXPECT_EQ(r.tally.OldBank, 1000);
  EXPECT_EQ(r.tally.OldGold, 200);
  EXPECT_EQ(r.tally.Debt, 0);
  EXPECT_EQ(r.host.Bank(), 53200);
  EXPECT_EQ(r.host.Gold(), 200);
  EXPECT_EQ(t.random.bounds, (std::vector<int32_t>{11, 2000, 2000, 11, 7, 15000}));
  EXPECT_EQ(t.Row(11).substr(10, 32), "Checking if you got minus!      ");
  EXPECT_EQ(t.Row(12).substr(16, 7), "157500 ");
  EXPECT_EQ(t.Row(13).substr(16, 7), "105300 ");
}

TEST(TallyShopDay, SecondWorkedExample) {
  TestContext t;
  ShopPlayerRec shop = MakeShop("new", "New", 1);
  shop.SetDayCount(1);
  // The bank's 50000 and the takings of 2000 leave 53000 of the costs unpaid; the gold takes 20000
  // of that and 33000 stays as debt.
  Tallied r = Tally(t, shop, 20000, 50000, {0, 0, 0, 0});
  EXPECT_EQ(r.tally.EarnedShown, 2000);
  EXPECT_EQ(r.tally.CostsShown, 105000);
  EXPECT_EQ(r.tally.Debt, 33000);
  EXPECT_EQ(r.host.Bank(), 0);
  EXPECT_EQ(r.host.Gold(), 0);
  EXPECT_EQ(t.random.bounds, (std::vector<int32_t>{11, 2000, 7, 15000}));
}

TEST(TallyShopDay, DrawOrderSkipsSlotsOfOtherKinds) {
  TestContext t;
  ShopPlayerRec shop = MakeShop("w", "W", 1);
  shop.SetDayCount(1);
  shop.SetWorker(1, Worker(0, 50, 9, 9, 9));   // earns nothing, draws nothing, still costs
  shop.SetWorker(2, Worker(2, -20, 255, 7, 0));  // f = 127
  shop.SetWorker(3, Worker(3, 5, 9, 9, 9));
  shop.SetWorker(20, Worker(1, 0, 0, 255, 0));
  // base 1 * 1000; slot 2: 500 * 1 * 127; slot 20: the largest draws, 7009695 mod 65536.
  Tallied r = Tally(t, shop, 0, 0, {0, 0, 0, 0, 1999, 10, 0, 0});
  // After the base pair 11, 2000, each earning slot asks for 2000, then 11. Two such pairs, for
  // slots 2 and 20, show that slots 1 and 3 drew nothing.
  EXPECT_EQ(t.random.bounds, (std::vector<int32_t>{11, 2000, 2000, 11, 2000, 11, 7, 15000}));
  EXPECT_EQ(r.tally.EarnedShown, (1000 + 500 * 127 + 62879) * 2);
  EXPECT_EQ(r.tally.CostsShown, 50 - 20 + 5 + 105000);
}

TEST(TallyShopDay, SixteenBitProducts) {
  struct Case {
    const char* name;
    uint16_t day_count;
    std::deque<int32_t> draws;
    int32_t earned;
  };
  // The day count times the first factor wraps at 65536 before the second is applied: 6001 * 11 =
  // 66011 becomes 475, and 475 * 1000 is then kept whole at 475000.
  const Case cases[] = {
      {"day count 0 after 65535", 0, {10, 1999, 0, 0}, 0},
      {"base product wraps", 6001, {10, 0, 0, 0}, 475000 * 2},
  };
  for (const Case& c : cases) {
    TestContext t;
    ShopPlayerRec shop = MakeShop("w", "W", 1);
    shop.SetDayCount(c.day_count);
    Tallied r = Tally(t, shop, 0, 1 << 30, c.draws);
    EXPECT_EQ(r.tally.EarnedShown, c.earned) << c.name;
    EXPECT_EQ(t.random.bounds.size(), 4u) << c.name;
  }
}

TEST(TallyShopDay, RunningAmountsShownAfterEverySlotAndTheStock) {
  TestContext t;
  // Counts the changes seen with the cursor at column 1 of row 13, just below the takings: one for
  // each of the 20 slots and one for the stock.
  struct CountRefreshes : ConsoleObserver {
    int refreshes = 0;
    void ScreenChanged(const Console& c) override { refreshes += c.WhereX() == 1 && c.WhereY() == 13; }
  } observer;
  t.console.SetObserver(&observer);
  ShopPlayerRec shop = MakeShop("w", "W", 1);
  Tally(t, shop, 0, 0, {});
  // The observer is destroyed before `t`, so it is detached lest the console keep a pointer to a
  // dead object.
  t.console.SetObserver(nullptr);
  EXPECT_EQ(observer.refreshes, 21);
}

TEST(TallyShopDay, Payment) {
  // Base takings 1000 x m = 2 give Earned 2000; costs 105000 + c.
  struct Case {
    const char* name;
    int32_t gold, bank;
    int32_t c;  // the stock draw
    int32_t gold_after, bank_after, debt;
  };
  // With a stock draw of 0 the day's net cost is 103000. A negative bank or gold adds to the debt
  // and ends at 0: -5000 in the bank gives 108000.
  const Case cases[] = {
      {"bank covers", 10, 200000, 0, 10, 97000, 0},
      {"bank exactly covers", 10, 103000, 0, 10, 0, 0},
      {"gold exactly covers the rest", 3000, 100000, 0, 0, 0, 0},
      {"gold covers the rest", 4000, 100000, 0, 1000, 0, 0},
      {"both short", 100, 1000, 10, 0, 0, 105010 - 3000 - 100},
      {"negative bank", 0, -5000, 0, 0, 0, 108000},
      {"negative gold", -50, 0, 0, 0, 0, 103050},
      {"bank near the top stays in range", 7, INT32_MAX, 0, 7, INT32_MAX - 103000, 0},
      {"debt past the bottom kept in range", INT32_MIN, INT32_MIN, 0, 0, 0, INT32_MAX},
  };
  for (const Case& c : cases) {
    TestContext t;
    ShopPlayerRec shop = MakeShop("w", "W", 1);
    shop.SetDayCount(1);
    Tallied r = Tally(t, shop, c.gold, c.bank, {0, 0, 0, c.c});
    EXPECT_EQ(r.host.Gold(), c.gold_after) << c.name;
    EXPECT_EQ(r.host.Bank(), c.bank_after) << c.name;
    EXPECT_EQ(r.tally.Debt, c.debt) << c.name;
    EXPECT_EQ(r.tally.OldBank, c.bank) << c.name;
    EXPECT_EQ(r.tally.OldGold, c.gold) << c.name;
  }
}

TEST(TallyShopDay, CostsPastTheRangeAreKeptInRangeAndPaidAsTold) {
  // No takings (DayCount 0 and no earning workers); the costs are the 20
  // wages and 105000, kept to 2147483647 before they are paid, so that the
  // statement's "Gold lost" is what left the bank and the gold.
  struct Case {
    const char* name;
    int32_t wage, gold, bank;
    int32_t gold_after, bank_after, debt;
  };
  // Twenty wages of 200000000 come to 4000000000, past the int32_t range, so 2147483647 is
  // charged. In the second case the bank's 100 goes first, which leaves 100 of the gold.
  const Case cases[] = {
      {"the bank covers the kept costs", 200000000, 1000000000, INT32_MAX, 1000000000, 0, 0},
      {"the gold covers the rest", 200000000, INT32_MAX, 100, 100, 0, 0},
      {"the debt is the kept costs less what there was", INT32_MAX, 7, 0, 0, 0, INT32_MAX - 7},
  };
  for (const Case& c : cases) {
    TestContext t;
    ShopPlayerRec shop = MakeShop("w", "W", 1);
    for (int i = 1; i <= 20; ++i) shop.SetWorker(i, Worker(0, c.wage, 0, 0, 0));
    Tallied r = Tally(t, shop, c.gold, c.bank, {});
    EXPECT_EQ(r.tally.CostsShown, INT32_MAX) << c.name;
    EXPECT_EQ(r.host.Gold(), c.gold_after) << c.name;
    EXPECT_EQ(r.host.Bank(), c.bank_after) << c.name;
    EXPECT_EQ(r.tally.Debt, c.debt) << c.name;
    // What was there, less what was paid, is what is left and owed.
    EXPECT_EQ(int64_t{c.gold} + c.bank + r.tally.EarnedShown - r.tally.CostsShown,
              int64_t{r.host.Gold()} + r.host.Bank() - r.tally.Debt)
        << c.name;
  }
}

TEST(SettleShopDay, RaisesDayCountAndFindsTheOwner) {
  TestContext t;
  testing::WriteBytes(t / "player.dat", ImageOf(std::vector{testing::MakeHost("a", 0, 0),
                                                                   testing::MakeHost("BOB", 200, 1000)}));
  ShopPlayerRec shop = MakeShop("bob", "Bob", 1);
  // The largest day count wraps to 0 when raised, so this day has no takings and its costs use up
  // the bank. `found` still telling 1000 afterwards shows that it keeps the record as read.
  shop.SetDayCount(65535);
  ShopDay day;
  HostFileSession bob(t.ctx, "", shop.Handle());
  ASSERT_TRUE(SettleShopDay(t.ctx, bob, shop, day));
  EXPECT_EQ(shop.DayCount(), 0);
  EXPECT_EQ(day.host_index, 1u);
  EXPECT_EQ(day.found.Bank(), 1000);
  EXPECT_EQ(day.tally.OldBank, 1000);

  ShopPlayerRec stranger = MakeShop("nobody", "N", 1);
  ShopDay none;
  HostFileSession nobody(t.ctx, "", stranger.Handle());
  EXPECT_FALSE(SettleShopDay(t.ctx, nobody, stranger, none));
  EXPECT_TRUE(t.random.bounds.size() == 4u);  // no draws for the stranger
}

}  // namespace
}  // namespace tallyrn
