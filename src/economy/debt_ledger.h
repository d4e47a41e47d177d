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
// UserName, under the ledger's locks (a missing ledger starts with the
// default record). The entry is built over `working`, the run's working
// record: bytes past a name shorter than the last one stay, and the ledger
// keeps them. For a step a stopped run began (`journal.begun`), the entry is
// written only if the ledger still holds what that run found.
RecordedDebt RecordDebt(Context& ctx, const ShopPlayerRec& shop, int32_t debt, const DebtRecord& working,
                        const StepJournal<LedgerRead>& journal = {});

}  // namespace tallyrn
