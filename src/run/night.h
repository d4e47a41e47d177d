#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "economy/records.h"
#include "economy/settlement.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/files.h"
#include "run/journal.h"
#include "run/night_summary.h"
#include "run/run_lock.h"
#include "run/shop_config.h"
#include "run/start_decision.h"

namespace tallyrn {

class DeferredWork;
class Processes;

// The run's working records, zero-filled at the start and each overwritten
// by the next record that needs it.
struct RunState {
  ShopConfig config;
  ShopPlayerRec current;
  ShopDay day;
  DebtRecord new_debt;
  DebtRecord old_debt;
};

// How the run was asked to start.
struct StartOptions {
  // --retry (--finish): a start that may follow others of the same date. It
  // begins or finishes today's night as any start does, but after today's
  // complete night it does nothing, with exit code 0, where any other start
  // is refused (exit 2) or, with LASTTIME.DAT deleted, runs a second night.
  bool retry = false;
  std::string program_path;  // for the hint of the directory guard
};

// What the end of a start reports of the night.
struct NightCounts {
  bool begun = false;          // the journal holds the night: the two night_ counts are known
  uint64_t night_records = 0;  // the roster's records when the night began
  uint64_t night_handled = 0;  // records the night has handled, in this run and earlier ones
  uint64_t run_handled = 0;    // records this run handled
  uint64_t run_settled = 0;
  uint64_t run_debts = 0;
  uint64_t run_missing = 0;
};

// One night of the module as a run carries it out. It owns what the night
// needs: the context it works in, the module's run lock, the night's
// journal, the roster (open through the pass), the working records and the
// counts that the end of the run reports.
//
// The stages, in the order they run:
//   Run (night.cc) checks the guards, decides from the journal, the stamp
//     and the roster what the start does, and begins the night. An
//     earlier date's unfinished night is resumed and its pass finished
//     first; then today's night begins, with a pass of its own.
//   RunRosterPass (roster_pass.cc) reads the roster and calls HandleRecord
//     for each record.
//   RunFastFoodDay (fast_food_day.cc) carries out one shop's day:
//     SettleShopDay (economy/settlement.h) works out the day, and StoreDay
//     then writes its files in their order. FinishDay stores a day that a
//     stopped run left under way, with what that run recorded.
//   EndPass (night.cc) syncs the roster and records the night as done.
class Night {
 public:
  // The night works in a copy of `ctx` whose lock witness is the night's
  // run lock and whose write-ahead is its journal.
  Night(const RunContext& ctx, Processes& processes);
  Night(const Night&) = delete;
  Night& operator=(const Night&) = delete;

  // The night from its start to the end of the pass. Returns "" when the
  // night ran, or what --retry says when today's night was complete.
  std::string Run(const StartOptions& options);
  // Lets go of the module's run lock (see RunLock::Release).
  void ReleaseRunLock(bool checked) { lock_.Release(checked); }

  // What a start after this run's stop will do with the night, found by
  // the start's own rule applied to the journal as this run wrote it; ""
  // when there is nothing to tell.
  std::string WhatAStartDoesNext() const;
  NightCounts Counts() const;
  // What each night this run began or resumed has done in all, in the
  // order they ran.
  std::vector<NightSummary> Summaries() const;
  // The first roster record not yet handled.
  uint64_t next_record() const { return next_record_; }
  bool begun() const { return begun_; }
  // What this start tells of a second night on today's date (LASTTIME.DAT
  // deleted after today's complete night): "" when it runs none.
  const std::string& rerun_notice() const { return rerun_notice_; }

 private:
  // What the start found: the date, the journal and the daily guard.
  struct Found {
    CalendarDate today;
    CountedString stamp;  // today's
    JournalRead journal;
    StampFile stamp_file;  // LASTTIME.DAT
    const JournalDay* Day() const { return journal.day.has_value() ? &*journal.day : nullptr; }
  };

  // night.cc
  Found LookAtTheDay();
  // Goes on with the journal's unfinished night (`decision`: kResume, or
  // kFinishThenNewDay for an earlier date's) at the record it names.
  void ContinueTheJournalsNight(const StartDecision& decision);
  // Begins the summary of the journal's night that this run resumes at
  // record `resume_at` with what the runs before it did.
  void CountTheResumedNight(const JournalDay& day, uint64_t resume_at);
  // Records a new day that is a second night of today's date, before the
  // journal that tells of the first is replaced.
  void AnnounceRerun();
  // Begins today's night: the journal's day entry, then the stamp.
  void StartToday();
  // Records the start of the night the journal holds.
  void LogNight();
  // Seeds the draws, loads the configuration and, after a broken lock,
  // tidies what the stopped run's rewrites left.
  void PrepareThePass();
  // The pass of the night begun, to its end. A shop an earlier date's night
  // left under way that the roster no longer holds is finished from the
  // journal after the pass.
  void RunThePass();
  void EndPass();

  // roster_pass.cc
  void RunRosterPass();
  void HandleRecord(uint64_t k, uint64_t handled_through);

  // fast_food_day.cc
  void RunFastFoodDay(uint64_t k);
  // Stores a day that a stopped run left under way, with what that run
  // recorded. `in_roster`: the roster still holds the record, so its
  // DayCount is written back.
  void FinishDay(const RecordProgress& progress, bool in_roster);
  // Ends the day of the record just handled, in the pause after it: the
  // work its changes left (`left`: syncs, closes, lock releases), then the
  // journal's entries telling its steps done, then a break held through
  // the day acts.
  void EndDay(DeferredWork& left);
  // Writes the day's files in their order. `progress` is what the stopped
  // run's journal holds for the day (none: a day settled now), and `host`
  // the day's host-file session (with the look-up's matches for a day
  // settled now).
  void StoreDay(const RecordedShop& rs, const RecordProgress* progress, bool in_roster, HostFileSession& host);
  // Runs a step of the day (`write`), logs it when the files leave it
  // undecided, journals it as done (`done_written`: when that entry may be
  // written) and returns how it ended. When the stopped run's journal
  // already tells it done (`done_before`), the step is skipped and none is
  // returned.
  std::optional<StepOutcome> RunStep(const RecordedShop& rs, const char* step, bool done_before,
                                     Journal::DoneEntry done_written, const std::function<StepOutcome()>& write);
  // Writes the day's DayCount back to the roster, or records that the
  // roster no longer holds the record.
  void StoreRosterRecord(const RecordedShop& rs, bool in_roster);
  // Writes back each roster record that the start found to restore
  // (StartRecord::restore) from `day`, the journal's day. The write-backs
  // are synced only once, at the end of the pass, so a power cut may have
  // kept one from the disk while the journal's later entries reached it.
  // The roster is synced after any such write.
  void RestoreLostWriteBacks(const JournalDay& day);
  // Writes roster record k (from 1), `shop`, back with `day_count`.
  void WriteBack(uint64_t k, ShopPlayerRec& shop, uint16_t day_count);

  RunContext ctx_;
  RunLock lock_;  // the module's run lock, held through the night
  Journal journal_;
  RunState state_;
  OpenFile roster_;  // open for reading and writing from the start's decision to the end of the pass
  uint64_t roster_count_ = 0;  // the roster's whole records, counted once when it is opened
  std::map<uint64_t, StartRecord> start_records_;  // the journaled records, as the start read them
  Found found_;
  const JournalDay* resumed_ = nullptr;  // the day being resumed, in found_
  bool begun_ = false;            // the journal holds this night
  bool journal_refused_ = false;  // stopped for a journal that disagrees with the roster
  std::string rerun_notice_;
  uint64_t next_record_ = 1;
  uint64_t handled_before_ = 0;  // records an earlier run of the night handled
  uint64_t handled_ = 0;
  uint64_t run_handled_before_ = 0;  // records this run handled in an earlier date's night it finished
  uint64_t settled_ = 0;
  uint64_t debts_ = 0;
  uint64_t missing_ = 0;
  std::vector<NightSummary> nights_;  // each night this run began or resumed; the last is under way
  // Set by a shop's day: whether it was stored (not missing), until EndDay.
  std::optional<bool> day_stored_;
};

}  // namespace tallyrn
