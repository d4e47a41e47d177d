#include "run/fast_food_day.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "economy/debt_ledger.h"
#include "economy/settlement.h"
#include "hostgame/host_player.h"
#include "hostgame/locks.h"
#include "hostgame/mail.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/deferred_work.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "run/journal.h"
#include "run/run_record.h"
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
  rs.roster_record.assign(shop.bytes.begin(), shop.bytes.end());
  return rs;
}

// How each step of a day ended, for the run record. A step that did not
// run now is none: the day had no debt, or the stopped run's journal tells
// the step done.
struct StepsStored {
  std::optional<StepOutcome> ledger;
  std::optional<StepOutcome> mail;
  std::optional<StepOutcome> host;
};

// What the stopped run's journal recorded of a day it left under way; none
// (kSettledNow) for a day settled now.
using StoppedRunsRecord = std::optional<std::reference_wrapper<const RecordProgress>>;
constexpr StoppedRunsRecord kSettledNow = std::nullopt;

// How a step of the day meets the journal: `journal` records it, and what
// the stopped run's journal holds for it (`read` and `span` of `recorded`),
// if anything, decides it.
template <typename Read>
StepJournal<Read> StepJournalOf(Journal& journal, StoppedRunsRecord recorded,
                                std::optional<Read> RecordProgress::*read,
                                std::optional<WrittenSpan> RecordProgress::*span = nullptr) {
  StepJournal<Read> step{.recorder = &journal, .begun = std::nullopt};
  if (!recorded.has_value()) return step;
  const RecordProgress& progress = *recorded;
  if ((progress.*read).has_value()) step.begun = {*(progress.*read), span != nullptr ? progress.*span : std::nullopt};
  return step;
}

// Whether the stopped run's journal tells the step done (`done`).
bool JournaledDone(StoppedRunsRecord recorded, bool RecordProgress::*done) {
  return recorded.has_value() && recorded->get().*done;
}

// Records a step of a resumed day that the files leave undecided.
void LogIfUndecided(RunContext& ctx, const RecordedShop& rs, const char* step, StepOutcome outcome) {
  if (outcome != StepOutcome::kUndecided) return;
  LogEvent(ctx, "undecided", {{"record", RecordNumber(static_cast<int64_t>(rs.record))},
                              {"handle", rs.handle},
                              {"step", step},
                              {"reason", "the files changed since the stopped run; not repeated"}});
}

// The steps of a resumed day written now, as its `resumed` event lists them.
std::string WrittenNow(const StepsStored& steps, bool roster_written) {
  std::string written;
  auto add = [&written](const std::optional<StepOutcome>& outcome, const char* step) {
    if (outcome == StepOutcome::kWritten) written += written.empty() ? step : std::string(",") + step;
  };
  add(steps.ledger, "ledger");
  add(steps.mail, "mail");
  add(steps.host, "host");
  if (written.empty()) return "none";
  return roster_written ? written + ",roster" : written;
}

void LogSettled(RunContext& ctx, const RecordedShop& rs, bool ledger_known, int64_t ledger_total) {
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

// Lets a break that was held through the day act, now that the day is
// stored or given up.
void LetHeldBreakAct(RunContext& ctx, bool stored) {
  ctx.console.HoldBreak(false);
  if (stored) ShowStage(ctx.console, "@X0AFinish!                        ");
  // A day given up writes no stage line, at whose end a held break would
  // act, so the break is taken here: after the last record it would be lost.
  ctx.console.TakePendingBreak();
}

// Runs a step of the day (`write`), logs it when the files leave it
// undecided, journals it as done (`done_written`: when that entry may be
// written) and returns how it ended. When the stopped run's journal already
// tells it done (`done_before`), the step is skipped and none is returned.
std::optional<StepOutcome> RunStep(NightState& night, const RecordedShop& rs, const char* step, bool done_before,
                                   Journal::DoneEntry done_written, const std::function<StepOutcome()>& write) {
  if (done_before) return std::nullopt;
  const StepOutcome outcome = write();
  LogIfUndecided(night.ctx, rs, step, outcome);
  night.journal.StepDone(rs.record, step, done_written);
  return outcome;
}

// Writes roster record k (from 1), `shop`, back with `day_count`.
void WriteBack(NightState& night, uint64_t k, ShopPlayerRec& shop, uint16_t day_count) {
  BeforeSharedChange(night.ctx);
  shop.SetDayCount(day_count);
  night.ctx.files.WriteExact(night.roster, (k - 1) * ShopPlayerRec::kSize, shop.bytes.data(), ShopPlayerRec::kSize,
                             Place::kRosterWriteBack);
}

// Writes the day's DayCount back to the roster, or records that the roster
// no longer holds the record.
void StoreRosterRecord(NightState& night, const RecordedShop& rs, bool in_roster) {
  if (in_roster) {
    // The write-back is not synced here: one that a power cut keeps from
    // the disk is made again by the next start, from the journal's complete
    // entry, and the pass syncs the roster before it is recorded as done.
    WriteBack(night, rs.record, night.records.current, rs.day_count);
    return;
  }
  LogEvent(night.ctx, "undecided", {{"record", RecordNumber(static_cast<int64_t>(rs.record))},
                                    {"handle", rs.handle},
                                    {"step", "roster"},
                                    {"reason", "the record is no longer in the roster; its DayCount is not written"}});
}

// Writes the day's files in their order. `recorded` is what the stopped
// run's journal holds for the day, `in_roster` whether the roster still
// holds its record (always, for a day settled now) and `host` the day's
// host-file session (with the look-up's matches for a day settled now).
//
// The steps run in the order that leaves the files consistent if the run
// stops between them: ledger, mail, host file, roster. A step the stopped
// run's journal tells done is skipped; one it began is decided from the
// files. The syncs of the mail and the host file, and the entries telling
// the steps done, are left for the pause after the record (EndDay).
void StoreDay(NightState& night, const RecordedShop& rs, StoppedRunsRecord recorded, bool in_roster,
              HostFileSession& host) {
  RunContext& ctx = night.ctx;
  RunState& records = night.records;
  const CountedString& game_path = host.game_path();
  night.journal.SetRecord(rs.record);
  StepsStored steps;
  if (rs.tally.Debt != 0) {
    // The host file's lock, which its look-up kept for the day's change, is
    // not held across the ledger's rewrite: a run holds two locks at most.
    // For the same reason the ledger is synced before its locks go.
    host.LetGoOfTheLock();
    steps.ledger = RunStep(night, rs, "ledger", JournaledDone(recorded, &RecordProgress::ledger_done),
                           Journal::DoneEntry::kWithTheNext, [&] {
      const RecordedDebt debt =
          RecordDebt(ctx, records.current, rs.tally.Debt, records.new_debt,
                     StepJournalOf(night.journal, recorded, &RecordProgress::ledger, &RecordProgress::ledger_span));
      records.new_debt = debt.new_debt;
      records.old_debt = debt.old_debt;
      return debt.outcome;
    });
  }
  // The host file's change is read and told first, so that one sync puts
  // its entries and the mail's on the disk ahead of both changes.
  const bool host_done_before = JournaledDone(recorded, &RecordProgress::host_done);
  if (!host_done_before) {
    host.PrepareSave(rs.gold_change, rs.bank_change,
                     StepJournalOf(night.journal, recorded, &RecordProgress::host, &RecordProgress::host_span));
  }
  steps.mail = RunStep(night, rs, "mail", JournaledDone(recorded, &RecordProgress::mail_done),
                       Journal::DoneEntry::kAfterThePause, [&] {
    return WriteDailyMail(ctx, game_path, rs.host_index, rs.statement,
                          StepJournalOf(night.journal, recorded, &RecordProgress::mail));
  });
  if (steps.mail.has_value()) LogOtherSpellings(ctx, MailFileName(game_path, rs.host_index).str());
  steps.host = RunStep(night, rs, "host", host_done_before, Journal::DoneEntry::kAfterThePause,
                       [&] { return host.CommitSave(); });
  StoreRosterRecord(night, rs, in_roster);
  night.journal.Complete(rs.record);
  if (recorded.has_value()) {
    LogEvent(ctx, "resumed", {{"record", RecordNumber(static_cast<int64_t>(rs.record))},
                              {"handle", rs.handle},
                              {"steps", WrittenNow(steps, in_roster)}});
  }
  // The ledger's total is known when its entry was written now.
  LogSettled(ctx, rs, steps.ledger == StepOutcome::kWritten, records.new_debt.Amount());
  ++night.settled;
  ++night.nights.back().settled;
  if (rs.tally.Debt != 0) {
    ++night.debts;
    ++night.nights.back().in_debt;
  }
}

}  // namespace

bool RunFastFoodDay(NightState& night, uint64_t k) {
  night.ctx.console.HoldBreak(true);
  ShopPlayerRec& shop = night.records.current;
  // The day's host-file session lives in this scope, so that a lock its
  // look-up kept is left in place if the run stops before the day's change.
  HostFileSession host(night.ctx, night.records.config.GamePath(), shop.Handle());
  const bool settled = SettleShopDay(night.ctx, host, shop, night.records.day);
  if (settled) {
    const RecordedShop rs = Recorded(k, shop, night.records.day);
    night.journal.Shop(rs);
    StoreDay(night, rs, kSettledNow, true, host);
  } else {
    // The owner is not in the host player file: nothing of the day is stored.
    night.journal.Missing(k, shop.Handle().str());
    LogEvent(night.ctx, "missing",
             {{"record", RecordNumber(static_cast<int64_t>(k))}, {"handle", shop.Handle().str()}});
    ++night.missing;
    night.nights.back().AddMissing(shop.Handle().str());
  }
  return settled;
}

void FinishDay(NightState& night, const RecordProgress& progress, bool in_roster) {
  ShopPlayerRec& shop = night.records.current;
  if (!in_roster) {
    // The roster no longer holds the record; the steps need of it only the
    // handle and user name, which the journal holds.
    shop = ShopPlayerRec{};
    shop.SetHandle(CountedString(progress.shop->handle));
    shop.SetUserName(CountedString(progress.shop->user_name));
  }
  night.ctx.console.HoldBreak(true);
  HostFileSession host(night.ctx, night.records.config.GamePath(), shop.Handle());
  StoreDay(night, *progress.shop, progress, in_roster, host);
}

void EndDay(NightState& night, DeferredWork& left, std::optional<bool> day_stored) {
  left.DoAll();
  night.journal.WriteDoneEntries();
  if (day_stored.has_value()) LetHeldBreakAct(night.ctx, *day_stored);
}

void RestoreLostWriteBacks(NightState& night, const std::map<uint64_t, StartRecord>& start_records,
                           const JournalDay& day) {
  bool restored = false;
  for (const auto& [k, found] : start_records) {
    if (!found.restore.has_value()) continue;
    ShopPlayerRec shop = *found.restore;
    WriteBack(night, k, shop, shop.DayCount());
    restored = true;
    LogEvent(night.ctx, "resumed", {{"record", RecordNumber(static_cast<int64_t>(k))},
                                    {"handle", day.progress.at(k).handle},
                                    {"steps", "roster"}});
  }
  if (restored) night.ctx.files.Sync(night.roster, Place::kRosterWriteBack);
}

}  // namespace tallyrn
