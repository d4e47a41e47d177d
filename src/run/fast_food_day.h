#pragma once

#include <cstdint>

namespace tallyrn {

struct Context;
struct JournalDay;
struct Night;
struct OpenFile;
struct RecordProgress;
struct RunState;

// The day of the Fast-Food shop in `state.current`, record k (from 1) of
// the roster, each step announced in the night's journal before it begins.
void RunFastFoodDay(Context& ctx, RunState& state, Night& night, OpenFile& roster, uint64_t k);

// Finishes the day of record `progress.record` that a stopped run left
// under way, with the values it recorded: no new draws; each step already
// done is skipped, and one in flight is decided from the files.
// `state.current` holds the roster record as read now.
void FinishRecordedDay(Context& ctx, RunState& state, Night& night, OpenFile& roster,
                       const RecordProgress& progress);

// The same for a day whose record the roster no longer holds (the roster
// was shortened since the stop): the ledger, mail and host steps are
// finished from the journal; the DayCount has nowhere to go (an
// `undecided` event says so).
void FinishDayOffTheRoster(Context& ctx, RunState& state, Night& night, const RecordProgress& progress);

// Writes again the DayCount of each shop `day` holds complete whose roster
// record still shows the DayCount before that day (same handle): the
// write-backs are synced once, at the end of the pass, so a power cut may
// have kept one from the disk while the journal's later entries reached
// it. The roster is synced after any such write.
void RestoreLostWriteBacks(Context& ctx, OpenFile& roster, const JournalDay& day);

}  // namespace tallyrn
