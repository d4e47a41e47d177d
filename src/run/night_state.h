#pragma once

#include <cstdint>
#include <vector>

#include "economy/records.h"
#include "economy/settlement.h"
#include "platform/context.h"
#include "platform/files.h"
#include "run/journal.h"
#include "run/night_summary.h"
#include "run/run_lock.h"
#include "run/shop_config.h"

namespace tallyrn {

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

// What the stages of a night work on together: the context the night works
// in, the module's run lock, the night's journal, the working records, the
// roster (open through the pass) and the counts that the end of the run
// reports.
struct NightState {
  // The night works in a copy of `run_ctx` whose lock witness is the
  // night's run lock and whose write-ahead is its journal.
  NightState(const RunContext& run_ctx, Processes& processes)
      : ctx(run_ctx), lock(ctx, processes), journal(ctx.files, &lock) {
    ctx.lock_witness = &lock;
    ctx.write_ahead = &journal;
    lock.LogTakenLocksTo(&journal);
  }
  NightState(const NightState&) = delete;
  NightState& operator=(const NightState&) = delete;

  RunContext ctx;
  RunLock lock;  // the module's run lock, held through the night
  Journal journal;
  RunState records;
  OpenFile roster;  // open for reading and writing from the start's decision to the end of the pass
  uint64_t roster_count = 0;  // the roster's whole records, counted once when it is opened
  uint64_t next_record = 1;   // the first roster record not yet handled
  uint64_t handled = 0;       // the records the pass has come through, from the first
  uint64_t settled = 0;       // this run's shops stored, in debt and missing
  uint64_t debts = 0;
  uint64_t missing = 0;
  std::vector<NightSummary> nights;  // each night this run began or resumed; the last is under way
};

}  // namespace tallyrn
