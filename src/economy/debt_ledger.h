#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/counted_string.h"
#include "base/file_names.h"
#include "economy/records.h"
#include "hostgame/step_record.h"

namespace tallyrn {

struct Context;

// Whether a ledger entry belongs to `handle`: UpperCase(StripBacktickCodes)
// of both are equal as whole strings; the entry's UserName plays no part.
bool DebtHandleMatches(const DebtRecord& entry, const CountedString& handle);

// The first entry of the ledger image that matches `handle`, if any. A
// partial record at the end is left out.
std::optional<DebtRecord> FindDebtEntry(const std::string& ledger, const CountedString& handle);

// FindDebtEntry, or the default record when there is none.
DebtRecord FindDebt(const std::string& ledger, const CountedString& handle);

// The ledger image with `record` in place of every entry that matches
// `handle`, or appended when none does.
std::string SaveDebt(const std::string& ledger, const DebtRecord& record, const CountedString& handle);

// Adds the day's `debt` to the ledger entry of the shop's Handle, with its
// UserName, in one operation under the ledger's locks: a missing ledger
// starts with the default record, the entry found (FindDebt) gives the sum
// (in 64 bits, kept within the 32-bit range) and its Carried, and the result
// replaces every match (SaveDebt). `new_debt` and `old_debt` are left as
// the entry written and the entry found. What was found is told to
// `recorder` before the write, and then the span written. With `recorded`
// (what a stopped run found), the entry is written only if it still holds
// that; `recorded_span`, the span that run told, is put back first where
// the ledger shows its write torn.
StepOutcome RecordDebt(Context& ctx, const ShopPlayerRec& shop, int32_t debt, DebtRecord& new_debt,
                       DebtRecord& old_debt, StepRecorder* recorder = nullptr,
                       const LedgerRead* recorded = nullptr, const WrittenSpan* recorded_span = nullptr);

}  // namespace tallyrn
