#include "run/fast_food_day.h"

#include <string>
#include <vector>

#include "economy/debt_ledger.h"
#include "economy/settlement.h"
#include "hostgame/host_player.h"
#include "hostgame/locks.h"
#include "hostgame/mail.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "run/journal.h"
#include "run/run_record.h"
#include "run/run_state.h"
#include "screen/status_fields.h"

namespace tallyrn {
namespace {

// The settled day as its statement shows it.
StatementAmounts StatementOf(const ShopDay& day) {
  return StatementAmounts{.earned = day.tally.EarnedShown,
                          .lost = day.tally.CostsShown,
                          .old_bank = day.tally.OldBank,
                          .bank = day.host.Bank(),
                          .old_gold = day.tally.OldGold,
                          .gold = day.host.Gold(),
                          .debt = day.tally.Debt};
}

RecordedShop Recorded(uint64_t k, const ShopPlayerRec& shop, const ShopDay& day) {
  RecordedShop rs;
  rs.record = k;
  rs.handle = shop.Handle().str();
  rs.user_name = shop.UserName().str();
  rs.day_count = shop.DayCount();
  rs.host_index = day.host_index;
  rs.tally = day.tally;
  rs.gold_change = int64_t{day.host.Gold()} - day.found.Gold();
  rs.bank_change = int64_t{day.host.Bank()} - day.found.Bank();
  rs.gold_after = day.host.Gold();
  rs.bank_after = day.host.Bank();
  rs.statement = StatementText(shop.ShopName(), StatementOf(day));
  return rs;
}

// Notes what a step of a resumed day came to; true when it was written now.
bool Decided(Context& ctx, const RecordedShop& rs, const char* step, StepOutcome outcome, std::string& steps) {
  if (outcome == StepOutcome::kWritten) {
    steps += steps.empty() ? step : std::string(",") + step;
    return true;
  }
  if (outcome == StepOutcome::kUndecided) {
    LogEvent(ctx, "undecided", {{"record", RecordNumber(static_cast<int64_t>(rs.record))},
                           {"handle", rs.handle},
                           {"step", step},
                           {"reason", "the files changed since the stopped run; not repeated"}});
  }
  return false;
}

void LogSettled(Context& ctx, const RecordedShop& rs, bool ledger_known, int64_t ledger_total) {
  std::vector<RunRecord::Field> fields = {{"record", RecordNumber(static_cast<int64_t>(rs.record))},
                                          {"handle", rs.handle},
                                          {"host", RecordNumber(rs.host_index)},
                                          {"earned", RecordNumber(rs.tally.EarnedShown)},
                                          {"costs", RecordNumber(rs.tally.CostsShown)},
                                          {"debt", RecordNumber(rs.tally.Debt)},
                                          {"bank_before", RecordNumber(rs.tally.OldBank)},
                                          {"bank_after", RecordNumber(rs.bank_after)},
                                          {"gold_before", RecordNumber(rs.tally.OldGold)},
                                          {"gold_after", RecordNumber(rs.gold_after)}};
  if (ledger_known) fields.push_back({"ledger_total", RecordNumber(ledger_total)});
  LogEvent(ctx, "settled", fields);
}

// Writes roster record k (from 1) back with the day's DayCount.
void WriteBack(Context& ctx, OpenFile& roster, uint64_t k, ShopPlayerRec& shop, uint16_t day_count) {
  BeforeSharedChange(ctx);
  shop.SetDayCount(day_count);
  ctx.files.WriteExact(roster, (k - 1) * ShopPlayerRec::kSize, shop.bytes.data(), ShopPlayerRec::kSize,
                       Place::kRosterWriteBack);
}

// The steps of the day after its settlement, in the order that leaves the
// files consistent if the run stops between them: ledger, mail, host file,
// roster. `progress` tells what a stopped run already did (none: nothing).
// Without `roster` (the record is no longer in it) the roster's step is
// left out.
void StoreSettledDay(Context& ctx, RunState& state, Night& night, OpenFile* roster, const RecordedShop& rs,
                     const RecordProgress* progress) {
  const CountedString game_path = state.config.GamePath();
  ShopPlayerRec& shop = state.current;
  Journal& journal = night.journal;
  journal.SetRecord(rs.record);
  std::string steps;
  int64_t ledger_total = 0;
  bool ledger_known = false;
  // The host file's lock, which its look-up kept for the day's change, is
  // not held across the ledger's rewrite: a run holds two locks at most.
  if (rs.tally.Debt != 0) ReleaseHostLock(state.day.matches);
  if (rs.tally.Debt != 0 && !(progress != nullptr && progress->ledger_done)) {
    const LedgerRead* recorded = progress != nullptr && progress->ledger ? &*progress->ledger : nullptr;
    const WrittenSpan* span = progress != nullptr && progress->ledger_span ? &*progress->ledger_span : nullptr;
    const RecordedDebt debt = RecordDebt(ctx, shop, rs.tally.Debt, state.new_debt, &journal, recorded, span);
    state.new_debt = debt.new_debt;
    state.old_debt = debt.old_debt;
    ledger_known = Decided(ctx, rs, "ledger", debt.outcome, steps);
    ledger_total = state.new_debt.Amount();
    journal.StepDone(rs.record, "ledger");
  }
  if (!(progress != nullptr && progress->mail_done)) {
    const MailRead* recorded = progress != nullptr && progress->mail ? &*progress->mail : nullptr;
    Decided(ctx, rs, "mail", WriteDailyMail(ctx, game_path, rs.host_index, rs.statement, &journal, recorded), steps);
    journal.StepDone(rs.record, "mail");
  }
  if (!(progress != nullptr && progress->host_done)) {
    const HostRead* recorded = progress != nullptr && progress->host ? &*progress->host : nullptr;
    const WrittenSpan* span = progress != nullptr && progress->host_span ? &*progress->host_span : nullptr;
    Decided(ctx, rs, "host",
            SaveHostPlayer(ctx, game_path, rs.gold_change, rs.bank_change, shop.Handle(), &journal, recorded,
                           progress == nullptr ? &state.day.matches : nullptr, span),
            steps);
    journal.StepDone(rs.record, "host");
  }
  if (roster != nullptr) {
    // Not synced here: a write-back that a power cut keeps from the disk
    // is made again from the journal's complete entry by the next start,
    // and the pass syncs the roster before it is recorded as done.
    WriteBack(ctx, *roster, rs.record, shop, rs.day_count);
  } else {
    LogEvent(ctx, "undecided", {{"record", RecordNumber(static_cast<int64_t>(rs.record))},
                                {"handle", rs.handle},
                                {"step", "roster"},
                                {"reason", "the record is no longer in the roster; its DayCount is not written"}});
  }
  journal.Complete(rs.record);
  if (progress != nullptr) {
    LogEvent(ctx, "resumed", {{"record", RecordNumber(static_cast<int64_t>(rs.record))},
                         {"handle", rs.handle},
                         {"steps", steps.empty() ? "none" : roster != nullptr ? steps + ",roster" : steps}});
  }
  LogSettled(ctx, rs, ledger_known, ledger_total);
  ++night.settled;
  if (rs.tally.Debt != 0) ++night.debts;
}

// Settles the day and stores it; false when the owner is not in the host
// player file: then nothing of the day is stored.
bool StoreDay(Context& ctx, RunState& state, Night& night, OpenFile& roster, uint64_t k) {
  ShopPlayerRec& shop = state.current;
  if (!SettleShopDay(ctx, state.config.GamePath(), shop, state.day)) {
    night.journal.Missing(k, shop.Handle().str());
    LogEvent(ctx, "missing", {{"record", RecordNumber(static_cast<int64_t>(k))}, {"handle", shop.Handle().str()}});
    ++night.missing;
    return false;
  }
  const RecordedShop rs = Recorded(k, shop, state.day);
  night.journal.Shop(rs);
  StoreSettledDay(ctx, state, night, &roster, rs, nullptr);
  return true;
}

// A break held through the day acts once it is stored, or given up.
void EndDay(Context& ctx, bool stored) {
  ctx.console.HoldBreak(false);
  if (stored) ShowStage(ctx.console, "@X0AFinish!                        ");
  // A day given up writes no stage: a break held through it acts now, or
  // after the last record it would be lost.
  ctx.console.TakePendingBreak();
}

}  // namespace

void RunFastFoodDay(Context& ctx, RunState& state, Night& night, OpenFile& roster, uint64_t k) {
  ctx.console.HoldBreak(true);
  const bool stored = StoreDay(ctx, state, night, roster, k);
  EndDay(ctx, stored);
}

void FinishRecordedDay(Context& ctx, RunState& state, Night& night, OpenFile& roster,
                       const RecordProgress& progress) {
  ctx.console.HoldBreak(true);
  StoreSettledDay(ctx, state, night, &roster, *progress.shop, &progress);
  EndDay(ctx, true);
}

void RestoreLostWriteBacks(Context& ctx, OpenFile& roster, const JournalDay& day) {
  const uint64_t count = ctx.files.Size(roster, Place::kRoster) / ShopPlayerRec::kSize;
  bool restored = false;
  for (const auto& [k, progress] : day.progress) {
    if (!progress.complete || !progress.shop.has_value() || k > count) continue;
    ShopPlayerRec shop;
    ctx.files.ReadExact(roster, (k - 1) * ShopPlayerRec::kSize, shop.bytes.data(), ShopPlayerRec::kSize,
                        Place::kRoster);
    // Only DayCount differs between the record and its write-back, and it
    // lies at an even offset of a record of even size, so no sector
    // boundary splits it: a torn write-back shows it old or new.
    const uint16_t day_count = progress.shop->day_count;
    if (shop.Handle().str() != progress.handle || static_cast<uint16_t>(shop.DayCount() + 1) != day_count) continue;
    WriteBack(ctx, roster, k, shop, day_count);
    restored = true;
    LogEvent(ctx, "resumed", {{"record", RecordNumber(static_cast<int64_t>(k))},
                              {"handle", progress.handle},
                              {"steps", "roster"}});
  }
  if (restored) ctx.files.Sync(roster, Place::kRosterWriteBack);
}

void FinishDayOffTheRoster(Context& ctx, RunState& state, Night& night, const RecordProgress& progress) {
  // The steps need of the roster record only what the journal holds.
  state.current = ShopPlayerRec{};
  state.current.SetHandle(CountedString(progress.shop->handle));
  state.current.SetUserName(CountedString(progress.shop->user_name));
  ctx.console.HoldBreak(true);
  StoreSettledDay(ctx, state, night, nullptr, *progress.shop, &progress);
  EndDay(ctx, true);
}

}  // namespace tallyrn
