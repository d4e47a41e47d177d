/*
 * Keeps the shop debts by editing an in-memory image of the whole ledger file. RecordDebt takes
 * the current image from a SharedRewrite, FindDebt reads the old amount from it, and SaveDebt
 * builds the image that Commit writes. For a resumed step, the journal's earlier reading is
 * compared with the ledger first, so that the same debt isn't added twice.
 */
#include "economy/debt_ledger.h"

#include "base/money.h"
#include "base/text.h"
#include "hostgame/shared_rewrite.h"
#include "platform/record_image.h"

namespace tallyrn {
namespace {

constexpr size_t kRecord = DebtRecord::kSize;

// Both sides of a match go through this: "`2Bob" and "BOB" both give "BOB".
CountedString Key(const CountedString& handle) { return UpperCase(StripBacktickCodes(handle)); }

}  // namespace

bool DebtHandleMatches(const DebtRecord& entry, const CountedString& handle) {
  return Key(entry.Handle()) == Key(handle);
}

std::optional<DebtRecord> FindDebt(const std::string& ledger, const CountedString& handle) {
  for (const DebtRecord& entry : WholeRecords<DebtRecord>(ledger)) {
    if (DebtHandleMatches(entry, handle)) return entry;
  }
  return std::nullopt;
}

std::string SaveDebt(const std::string& ledger, const DebtRecord& record, const CountedString& handle) {
  // Drops a partial tail so that an appended record starts on a record boundary: 400 bytes become
  // 336, two records.
  std::string out = ledger.substr(0, ledger.size() - ledger.size() % kRecord);
  bool matched = false;
  for (size_t k = 0; k < out.size() / kRecord; ++k) {
    // The loop doesn't stop at the first match, so duplicates end up identical and FindDebt's
    // choice of the first stays right.
    if (!DebtHandleMatches(RecordAt<DebtRecord>(out, k), handle)) continue;
    PutRecordAt(out, k, record);
    matched = true;
  }
  if (!matched) out += ImageOf(record);
  return out;
}

RecordedDebt RecordDebt(Context& ctx, const ShopPlayerRec& shop, int32_t debt, const DebtRecord& working,
                        const StepJournal<LedgerRead>& journal) {
  RecordedDebt result{.outcome = StepOutcome::kWritten, .new_debt = working, .old_debt = {}};
  DebtRecord& new_debt = result.new_debt;
  new_debt.SetHandle(shop.Handle());
  new_debt.SetUserName(shop.UserName());
  // A new ledger starts with the default record.
  const SharedRewrite::NewFile new_ledger{kDebtLedgerNewName, ImageOf(DebtRecord::Default())};
  SharedRewrite rewrite(ctx, {kDebtLedgerName, kDebtLedgerTempName, kRecord, Place::kDebtLedger}, new_ledger,
                        journal.recorder, journal.begun.has_value() ? journal.begun->span : std::nullopt);
  const std::string ledger = rewrite.Current();
  const std::optional<DebtRecord> entry = FindDebt(ledger, new_debt.Handle());
  result.old_debt = entry.value_or(DebtRecord::Default());
  // The flag tells a missing entry from one whose amount is 0.
  const LedgerRead now{result.old_debt.Amount(), entry.has_value()};
  if (journal.begun.has_value()) {
    const LedgerRead& recorded = journal.begun->read;
    // With a debt of 500 and a recorded amount of 200, 700 now means done and 200 means still as
    // read.
    const bool done = now.found && now.amount == KeepInRange(int64_t{debt} + recorded.amount);
    const bool as_read = now.found == recorded.found && now.amount == recorded.amount;
    result.outcome = DecideResumedStep(done, as_read);
    if (result.outcome != StepOutcome::kWritten) {
      rewrite.Abandon();
      return result;
    }
  }
  // The sum is taken in 64 bits and kept within the 32-bit range; the
  // entry replaces every match.
  new_debt.SetAmount(KeepInRange(int64_t{debt} + result.old_debt.Amount()));
  // Taken from the ledger entry, since the value in `working` would otherwise overwrite it.
  new_debt.SetCarried(result.old_debt.Carried());
  // The journal is told what was found, then (by the rewrite) the span, both
  // before the write.
  if (journal.recorder != nullptr) journal.recorder->Record(now);
  rewrite.Commit(SaveDebt(ledger, new_debt, new_debt.Handle()));
  return result;
}

}  // namespace tallyrn
