#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/context.h"
#include "run/journal.h"
#include "run/night_state.h"
#include "run/night_summary.h"
#include "run/start_decision.h"

namespace tallyrn {

class Processes;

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
// needs: the state its stages share (NightState, night_state.h), which the
// pass and each shop's day take by reference, and what the start found.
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
  void ReleaseRunLock(bool checked) { state_.lock.Release(checked); }

  // What a start after this run's stop will do with the night, found by
  // the start's own rule applied to the journal as this run wrote it; ""
  // when there is nothing to tell.
  std::string WhatAStartDoesNext() const;
  NightCounts Counts() const;
  // What each night this run began or resumed has done in all, in the
  // order they ran.
  std::vector<NightSummary> Summaries() const;
  // The first roster record not yet handled.
  uint64_t next_record() const { return state_.next_record; }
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

  Found LookAtTheDay();
  // Goes on with the journal's unfinished night (`decision`: kResume, or
  // kFinishThenNewDay for an earlier date's) at the record it names;
  // `start_records`: the journaled records as the start read them.
  void ContinueTheJournalsNight(const StartDecision& decision, const std::map<uint64_t, StartRecord>& start_records);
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

  NightState state_;
  Found found_;
  const JournalDay* resumed_ = nullptr;  // the day being resumed, in found_
  bool begun_ = false;            // the journal holds this night
  bool journal_refused_ = false;  // stopped for a journal that disagrees with the roster
  std::string rerun_notice_;
  uint64_t handled_before_ = 0;  // records an earlier run of the night handled
  uint64_t run_handled_before_ = 0;  // records this run handled in an earlier date's night it finished
};

}  // namespace tallyrn
