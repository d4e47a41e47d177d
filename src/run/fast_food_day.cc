#include "run/night.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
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

// How a step of the day meets the journal: `journal` records it, and what
// the stopped run's journal holds for it (`read` and `span` of `progress`),
// if anything, decides it; nothing for a day settled now.
template <typename Read>
StepJournal<Read> StepJournalOf(Journal& journal, const RecordProgress* progress,
                                std::optional<Read> RecordProgress::*read,
                                std::optional<WrittenSpan> RecordProgress::*span = nullptr) {
  StepJournal<Read> step{.recorder = &journal, .begun = std::nullopt};
  if (progress != nullptr && (progress->*read).has_value()) {
    step.begun = {*(progress->*read), span != nullptr ? progress->*span : std::nullopt};
  }
  return step;
}

// Whether the stopped run's journal tells the step done (`done`).
bool JournaledDone(const RecordProgress* progress, bool RecordProgress::*done) {
  return progress != nullptr && progress->*done;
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

}  // namespace

void Night::RunFastFoodDay(uint64_t k) {
  ctx_.console.HoldBreak(true);
  ShopPlayerRec& shop = state_.current;
  // The day's host-file session lives in this scope, so that a lock its
  // look-up kept is left in place if the run stops before the day's change.
  HostFileSession host(ctx_, state_.config.GamePath(), shop.Handle());
  const bool settled = SettleShopDay(ctx_, host, shop, state_.day);
  if (settled) {
    const RecordedShop rs = Recorded(k, shop, state_.day);
    journal_.Shop(rs);
    StoreDay(rs, nullptr, true, host);
  } else {
    // The owner is not in the host player file: nothing of the day is stored.
    journal_.Missing(k, shop.Handle().str());
    LogEvent(ctx_, "missing", {{"record", RecordNumber(static_cast<int64_t>(k))}, {"handle", shop.Handle().str()}});
    ++missing_;
    nights_.back().AddMissing(shop.Handle().str());
  }
  day_stored_ = settled;
}

void Night::FinishDay(const RecordProgress& progress, bool in_roster) {
  if (!in_roster) {
    // The roster no longer holds the record; the steps need of it only the
    // handle and user name, which the journal holds.
    state_.current = ShopPlayerRec{};
    state_.current.SetHandle(CountedString(progress.shop->handle));
    state_.current.SetUserName(CountedString(progress.shop->user_name));
  }
  ctx_.console.HoldBreak(true);
  HostFileSession host(ctx_, state_.config.GamePath(), state_.current.Handle());
  StoreDay(*progress.shop, &progress, in_roster, host);
  day_stored_ = true;
}

void Night::EndDay(DeferredWork& left) {
  left.DoAll();
  journal_.WriteDoneEntries();
  if (day_stored_.has_value()) LetHeldBreakAct(ctx_, *std::exchange(day_stored_, std::nullopt));
}

// The steps run in the order that leaves the files consistent if the run
// stops between them: ledger, mail, host file, roster. A step the stopped
// run's journal tells done is skipped; one it began is decided from the
// files. The syncs of the mail and the host file, and the entries telling
// the steps done, are left for the pause after the record (EndDay).
void Night::StoreDay(const RecordedShop& rs, const RecordProgress* progress, bool in_roster, HostFileSession& host) {
  const CountedString& game_path = host.game_path();
  ShopPlayerRec& shop = state_.current;
  journal_.SetRecord(rs.record);
  StepsStored steps;
  if (rs.tally.Debt != 0) {
    // The host file's lock, which its look-up kept for the day's change, is
    // not held across the ledger's rewrite: a run holds two locks at most.
    // For the same reason the ledger is synced before its locks go.
    host.LetGoOfTheLock();
    steps.ledger = RunStep(rs, "ledger", JournaledDone(progress, &RecordProgress::ledger_done),
                           Journal::DoneEntry::kWithTheNext, [&] {
      const RecordedDebt debt =
          RecordDebt(ctx_, shop, rs.tally.Debt, state_.new_debt,
                     StepJournalOf(journal_, progress, &RecordProgress::ledger, &RecordProgress::ledger_span));
      state_.new_debt = debt.new_debt;
      state_.old_debt = debt.old_debt;
      return debt.outcome;
    });
  }
  // The host file's change is read and told first, so that one sync puts
  // its entries and the mail's on the disk ahead of both changes.
  const bool host_done_before = JournaledDone(progress, &RecordProgress::host_done);
  if (!host_done_before) {
    host.PrepareSave(rs.gold_change, rs.bank_change,
                     StepJournalOf(journal_, progress, &RecordProgress::host, &RecordProgress::host_span));
  }
  steps.mail = RunStep(rs, "mail", JournaledDone(progress, &RecordProgress::mail_done),
                       Journal::DoneEntry::kAfterThePause, [&] {
    return WriteDailyMail(ctx_, game_path, rs.host_index, rs.statement,
                          StepJournalOf(journal_, progress, &RecordProgress::mail));
  });
  if (steps.mail.has_value()) LogOtherSpellings(ctx_, MailFileName(game_path, rs.host_index).str());
  steps.host = RunStep(rs, "host", host_done_before, Journal::DoneEntry::kAfterThePause,
                       [&] { return host.CommitSave(); });
  StoreRosterRecord(rs, in_roster);
  journal_.Complete(rs.record);
  if (progress != nullptr) {
    LogEvent(ctx_, "resumed", {{"record", RecordNumber(static_cast<int64_t>(rs.record))},
                               {"handle", rs.handle},
                               {"steps", WrittenNow(steps, in_roster)}});
  }
  // The ledger's total is known when its entry was written now.
  LogSettled(ctx_, rs, steps.ledger == StepOutcome::kWritten, state_.new_debt.Amount());
  ++settled_;
  ++nights_.back().settled;
  if (rs.tally.Debt != 0) {
    ++debts_;
    ++nights_.back().in_debt;
  }
}

std::optional<StepOutcome> Night::RunStep(const RecordedShop& rs, const char* step, bool done_before,
                                          Journal::DoneEntry done_written, const std::function<StepOutcome()>& write) {
  if (done_before) return std::nullopt;
  const StepOutcome outcome = write();
  LogIfUndecided(ctx_, rs, step, outcome);
  journal_.StepDone(rs.record, step, done_written);
  return outcome;
}

void Night::StoreRosterRecord(const RecordedShop& rs, bool in_roster) {
  if (in_roster) {
    // The write-back is not synced here: one that a power cut keeps from
    // the disk is made again by the next start, from the journal's complete
    // entry, and the pass syncs the roster before it is recorded as done.
    WriteBack(rs.record, state_.current, rs.day_count);
    return;
  }
  LogEvent(ctx_, "undecided", {{"record", RecordNumber(static_cast<int64_t>(rs.record))},
                               {"handle", rs.handle},
                               {"step", "roster"},
                               {"reason", "the record is no longer in the roster; its DayCount is not written"}});
}

void Night::WriteBack(uint64_t k, ShopPlayerRec& shop, uint16_t day_count) {
  BeforeSharedChange(ctx_);
  shop.SetDayCount(day_count);
  ctx_.files.WriteExact(roster_, (k - 1) * ShopPlayerRec::kSize, shop.bytes.data(), ShopPlayerRec::kSize,
                        Place::kRosterWriteBack);
}

void Night::RestoreLostWriteBacks(const JournalDay& day) {
  bool restored = false;
  for (auto& [k, found] : start_records_) {
    if (!found.restore.has_value()) continue;
    WriteBack(k, *found.restore, found.restore->DayCount());
    restored = true;
    LogEvent(ctx_, "resumed", {{"record", RecordNumber(static_cast<int64_t>(k))},
                               {"handle", day.progress.at(k).handle},
                               {"steps", "roster"}});
  }
  if (restored) ctx_.files.Sync(roster_, Place::kRosterWriteBack);
}

}  // namespace tallyrn
