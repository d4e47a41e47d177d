#include "economy/debt_ledger.h"

#include <algorithm>

#include "economy/money.h"
#include "hostgame/shared_rewrite.h"
#include "screen/text.h"

namespace tallyrn {
namespace {

constexpr size_t kRecord = DebtRecord::kSize;

DebtRecord EntryAt(const std::string& ledger, size_t k) {
  DebtRecord entry;
  std::copy_n(ledger.begin() + k * kRecord, kRecord, entry.bytes.begin());
  return entry;
}

std::string Bytes(const DebtRecord& record) { return std::string(record.bytes.begin(), record.bytes.end()); }

CountedString Key(const CountedString& handle) { return UpperCase(StripBacktickCodes(handle)); }

}  // namespace

bool DebtHandleMatches(const DebtRecord& entry, const CountedString& handle) {
  return Key(entry.Handle()) == Key(handle);
}

DebtRecord FindDebt(const std::string& ledger, const CountedString& handle) {
  for (size_t k = 0; k < ledger.size() / kRecord; ++k) {
    DebtRecord entry = EntryAt(ledger, k);
    if (DebtHandleMatches(entry, handle)) return entry;
  }
  return DebtRecord::Default();
}

std::string SaveDebt(const std::string& ledger, const DebtRecord& record, const CountedString& handle) {
  std::string out = ledger.substr(0, ledger.size() - ledger.size() % kRecord);
  bool matched = false;
  for (size_t k = 0; k < out.size() / kRecord; ++k) {
    if (!DebtHandleMatches(EntryAt(out, k), handle)) continue;
    std::copy(record.bytes.begin(), record.bytes.end(), out.begin() + k * kRecord);
    matched = true;
  }
  if (!matched) out += Bytes(record);
  return out;
}

void RecordDebt(Context& ctx, const ShopPlayerRec& shop, int32_t debt, DebtRecord& new_debt,
                DebtRecord& old_debt) {
  new_debt.SetHandle(shop.Handle());
  new_debt.SetUserName(shop.UserName());
  SharedRewrite rewrite(ctx, kDebtLedgerName, kDebtLedgerTempName, kRecord, Place::kDebtLedger,
                        kDebtLedgerNewName);
  const std::string ledger = rewrite.Existed() ? rewrite.Current() : Bytes(DebtRecord::Default());
  old_debt = FindDebt(ledger, new_debt.Handle());
  new_debt.SetAmount(KeepInRange(int64_t{debt} + old_debt.Amount()));
  new_debt.SetCarried(old_debt.Carried());
  rewrite.Commit(SaveDebt(ledger, new_debt, new_debt.Handle()));
}

}  // namespace tallyrn
