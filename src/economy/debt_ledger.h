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
std::optional<DebtRecord> FindDebt(const std::string& ledger, const CountedString& handle);

// The ledger image with `record` in place of every entry that matches
// `handle`, or appended when none does.
std::string SaveDebt(const std::string& ledger, const DebtRecord& record, const CountedString& handle);

// What RecordDebt came to: how the step ended, the entry written and the
// entry found (the default record where the ledger held none). Where the
// step was not written, `new_debt` is the record it was built over with
// the shop's Handle and UserName.
struct RecordedDebt {
  StepOutcome outcome = StepOutcome::kWritten;
  DebtRecord new_debt;
  DebtRecord old_debt;
};

// Adds the day's `debt` to the ledger entry of the shop's Handle, with its
// UserName, in one operation under the ledger's locks: a missing ledger
// starts with the default record, the entry found (FindDebt) gives the sum
// (in 64 bits, kept within the 32-bit range) and its Carried, and the result
// replaces every match (SaveDebt). The entry is built over `working`, the
// run's working record, which the caller keeps from day to day: bytes past
// a name shorter than the last one stay as they were, and the ledger keeps
// them. The journal's recorder is told what was found, and then the span to
// be written, before the write. For a step a stopped run began
// (`journal.begun`), the entry is written only if it still holds what that
// run found; the span that run told is put back first where the ledger
// shows its write torn.
RecordedDebt RecordDebt(Context& ctx, const ShopPlayerRec& shop, int32_t debt, const DebtRecord& working,
                        const StepJournal<LedgerRead>& journal = {});

}  // namespace tallyrn
