#include "run/fast_food_day.h"

#include "economy/debt_ledger.h"
#include "economy/settlement.h"
#include "hostgame/host_player.h"
#include "hostgame/mail.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/files.h"
#include "run/run_state.h"
#include "screen/status_fields.h"

namespace tallyrn {
namespace {

// Settlement, debt, mail and the two write-backs, in the order that leaves
// the files consistent if the run stops between them. False when the owner
// is not in the host player file: then nothing of the day is stored.
bool StoreDay(Context& ctx, RunState& state, OpenFile& roster, uint64_t k) {
  const CountedString game_path = state.config.GamePath();
  ShopPlayerRec& shop = state.current;
  if (!SettleShopDay(ctx, game_path, shop, state.day)) return false;
  if (state.day.tally.Debt != 0) {
    RecordDebt(ctx, shop, state.day.tally.Debt, state.new_debt, state.old_debt);
  }
  WriteDailyMail(ctx, game_path, shop.ShopName(), state.day);
  SaveHostPlayer(ctx, game_path, state.day.found, state.day.host, shop.Handle());
  ctx.files.WriteExact(roster, (k - 1) * ShopPlayerRec::kSize, shop.bytes.data(), ShopPlayerRec::kSize,
                       Place::kRosterWriteBack);
  return true;
}

}  // namespace

void RunFastFoodDay(Context& ctx, RunState& state, OpenFile& roster, uint64_t k) {
  // An operator break waits until the day is stored (or given up).
  ctx.console.HoldBreak(true);
  const bool stored = StoreDay(ctx, state, roster, k);
  ctx.console.HoldBreak(false);
  if (stored) ShowStage(ctx.console, "@X0AFinish!                        ");
  // A day given up writes no stage: a break held through it acts now, or
  // after the last record it would be lost.
  ctx.console.TakePendingBreak();
}

}  // namespace tallyrn
