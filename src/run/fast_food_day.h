#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "run/journal.h"
#include "run/night_state.h"
#include "run/start_decision.h"

namespace tallyrn {

class DeferredWork;

// A shop's day: SettleShopDay (economy/settlement.h) works out the day of
// the record in `night.records.current`, roster record `k`, and the day's
// files are then written in their order. An owner the host player file
// does not hold is recorded as missing, and nothing of the day is stored.
// Returns whether the day was stored.
bool RunFastFoodDay(NightState& night, uint64_t k);
// Stores a day that a stopped run left under way, with what that run
// recorded (`progress`). `in_roster`: the roster still holds the record, so
// its DayCount is written back.
void FinishDay(NightState& night, const RecordProgress& progress, bool in_roster);
// Ends the record just handled, in the pause after it: the work its
// changes left (`left`: syncs, closes, lock releases), then the journal's
// entries telling its steps done, then a break held through its day acts.
// `day_stored`: whether its day was stored; none when the record had no
// day.
void EndDay(NightState& night, DeferredWork& left, std::optional<bool> day_stored);
// Writes back each roster record that the start found to restore
// (StartRecord::restore, in `start_records`) from `day`, the journal's day.
// The write-backs are synced only once, at the end of the pass, so a power
// cut may have kept one from the disk while the journal's later entries
// reached it. The roster is synced after any such write.
void RestoreLostWriteBacks(NightState& night, const std::map<uint64_t, StartRecord>& start_records,
                           const JournalDay& day);

}  // namespace tallyrn
