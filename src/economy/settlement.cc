#include "economy/settlement.h"

#include <utility>

#include "base/money.h"
#include "base/text.h"
#include "hostgame/host_player.h"
#include "platform/context.h"
#include "platform/random.h"
#include "screen/status_fields.h"
#include "screen/writers.h"

namespace tallyrn {
namespace {

// A product of 16-bit factors, of which only the low 16 bits count.
int64_t Product16(uint32_t a, uint32_t b, uint32_t c = 1) { return (a * b * c) & 0xFFFF; }

struct TakingsAndCosts {
  int64_t earned = 0;
  int64_t costs = 0;
};

// The day's takings and costs before payment, in their three stages: the
// base takings, the workers and the stock with the fixed charge.
TakingsAndCosts DrawTakingsAndCosts(const ShopPlayerRec& shop, Random& random, TallyDisplay& display) {
  display.Stage("@X0ACalculating money earned.       ");
  const uint32_t a = static_cast<uint32_t>(random.Draw(11) + 1);
  const int64_t base = Product16(a, shop.DayCount());
  const int64_t b = random.Draw(2000) + 1000;
  TakingsAndCosts day{base * b, 0};

  display.Stage("@X0ANow processing workers..        ");
  for (int i = 1; i <= ShopPlayerRec::kWorkerSlots; ++i) {
    const WorkerSlot slot = shop.Worker(i);
    day.costs += slot.Wage();
    if (slot.WorkerKind() == 1 || slot.WorkerKind() == 2) {
      const uint32_t r = static_cast<uint32_t>(random.Draw(2000) + 500);
      const uint32_t s = static_cast<uint32_t>(random.Draw(11) + 1);
      const uint32_t f = slot.WorkerKind() == 1 ? slot.FactorB() : (slot.FactorA() + slot.FactorC()) / 2;
      day.earned += Product16(r, s, f);
    }
    display.RunningAmounts(day.earned, day.costs);
  }

  display.Stage("@X0AStock, damage...                ");
  day.earned *= random.Draw(7) + 2;
  day.costs += random.Draw(15000) + 5000;
  day.costs += 100000;
  display.RunningAmounts(day.earned, day.costs);
  return day;
}

// Pays the day's costs: the whole of the takings goes into the bank first;
// the costs are paid from the bank, then from the gold in hand, and what
// neither covers is the day's Debt. What is paid is what the statement
// tells: the takings and costs as kept in range.
void PayDay(DayTally& tally, HostPlayerRec& host) {
  const int64_t bank = int64_t{host.Bank()} + tally.Earned;
  if (bank >= tally.Costs) {
    host.SetBank(KeepInRange(bank - tally.Costs));
    return;
  }
  const int64_t remainder = tally.Costs - bank;
  host.SetBank(0);
  if (host.Gold() >= remainder) {
    host.SetGold(KeepInRange(host.Gold() - remainder));
    return;
  }
  tally.Debt = KeepInRange(remainder - host.Gold());
  host.SetGold(0);
}

}  // namespace

void StatusScreenTally::Stage(const char* text) { ShowStage(console_, text); }

void StatusScreenTally::RunningAmounts(int64_t earned, int64_t costs) {
  WriteCodedAt(console_, kValueColumn, 12, ValueLine(IntToStr(KeepInRange(earned))));
  WriteCodedAt(console_, kValueColumn, 13, ValueLine(IntToStr(KeepInRange(costs))));
}

bool SettleShopDay(Context& ctx, HostFileSession& host, ShopPlayerRec& shop, ShopDay& day) {
  shop.SetDayCount(static_cast<uint16_t>(shop.DayCount() + 1));
  ShowStage(ctx.console, "@X0AGetting user record.            ");
  const HostLookup look = host.LookUp(day.host);
  day.host = look.record;
  day.host_index = look.index;
  if (!look.found) return false;
  day.found = day.host;
  StatusScreenTally screen(ctx.console);
  day.tally = TallyShopDay(shop, day.host, ctx.random, screen);
  return true;
}

DayTally TallyShopDay(const ShopPlayerRec& shop, HostPlayerRec& host, Random& random, TallyDisplay& display) {
  const TakingsAndCosts day = DrawTakingsAndCosts(shop, random, display);
  DayTally tally;
  tally.Earned = KeepInRange(day.earned);
  tally.Costs = KeepInRange(day.costs);
  tally.Debt = 0;
  tally.OldGold = host.Gold();
  tally.OldBank = host.Bank();
  tally.EarnedShown = tally.Earned;
  tally.CostsShown = tally.Costs;
  display.Stage("@X0AChecking if you got minus!      ");
  PayDay(tally, host);
  return tally;
}

}  // namespace tallyrn
