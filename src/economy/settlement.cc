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

void ShowRunningAmounts(Context& ctx, int64_t earned, int64_t costs) {
  WriteCodedAt(ctx.console, kValueColumn, 12, ValueLine(IntToStr(KeepInRange(earned))));
  WriteCodedAt(ctx.console, kValueColumn, 13, ValueLine(IntToStr(KeepInRange(costs))));
}

// A product of 16-bit factors, of which only the low 16 bits count.
int64_t Product16(uint32_t a, uint32_t b, uint32_t c = 1) { return (a * b * c) & 0xFFFF; }

}  // namespace

bool SettleShopDay(Context& ctx, const CountedString& game_path, ShopPlayerRec& shop, ShopDay& day) {
  shop.SetDayCount(static_cast<uint16_t>(shop.DayCount() + 1));
  ShowStage(ctx.console, "@X0AGetting user record.            ");
  HostLookup look = FindHostPlayer(ctx, game_path, shop.Handle(), day.host, HostFind::kForChange);
  day.host = look.record;
  day.host_index = look.index;
  day.matches = std::move(look.matches);
  if (!look.found) return false;
  day.found = day.host;
  TallyShopDay(ctx, shop, day.host, day.tally);
  return true;
}

void TallyShopDay(Context& ctx, const ShopPlayerRec& shop, HostPlayerRec& host, DayTally& tally) {
  Random& random = ctx.random;
  ShowStage(ctx.console, "@X0ACalculating money earned.       ");
  const uint32_t a = static_cast<uint32_t>(random.Draw(11) + 1);
  const int64_t base = Product16(a, shop.DayCount());
  const int64_t b = random.Draw(2000) + 1000;
  int64_t earned = base * b;
  int64_t costs = 0;

  ShowStage(ctx.console, "@X0ANow processing workers..        ");
  for (int i = 1; i <= ShopPlayerRec::kWorkerSlots; ++i) {
    const WorkerSlot slot = shop.Worker(i);
    costs += slot.Wage();
    if (slot.WorkerKind() == 1 || slot.WorkerKind() == 2) {
      const uint32_t r = static_cast<uint32_t>(random.Draw(2000) + 500);
      const uint32_t s = static_cast<uint32_t>(random.Draw(11) + 1);
      const uint32_t f = slot.WorkerKind() == 1 ? slot.FactorB() : (slot.FactorA() + slot.FactorC()) / 2;
      earned += Product16(r, s, f);
    }
    ShowRunningAmounts(ctx, earned, costs);
  }

  ShowStage(ctx.console, "@X0AStock, damage...                ");
  earned *= random.Draw(7) + 2;
  costs += random.Draw(15000) + 5000;
  costs += 100000;
  ShowRunningAmounts(ctx, earned, costs);

  tally.Earned = KeepInRange(earned);
  tally.Costs = KeepInRange(costs);
  tally.Debt = 0;
  tally.OldGold = host.Gold();
  tally.OldBank = host.Bank();
  tally.EarnedShown = tally.Earned;
  tally.CostsShown = tally.Costs;

  // The whole of the takings goes into the bank first; the costs are paid
  // from the bank, then from the gold in hand. What is paid is what the
  // statement tells: the takings and costs as kept in range.
  const int64_t bank = int64_t{host.Bank()} + tally.Earned;
  ShowStage(ctx.console, "@X0AChecking if you got minus!      ");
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

}  // namespace tallyrn
