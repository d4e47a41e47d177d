#pragma once

#include <cstdint>

#include "economy/records.h"
#include "economy/settlement.h"
#include "platform/clock.h"
#include "run/shop_config.h"

namespace tallyrn {

class Journal;
struct JournalDay;
class RunLock;

// The run's working records, zero-filled at start and each overwritten by
// the next record that needs it.
struct RunState {
  ShopConfig config;
  ShopPlayerRec current;
  ShopDay day;
  DebtRecord new_debt;
  DebtRecord old_debt;
};

// What the night keeps beside the working records: its journal, the
// journal of the night it resumes (if any), and the counts of its end.
struct Night {
  Journal& journal;
  RunLock& lock;  // the module's run lock, held through the night
  const JournalDay* resumed = nullptr;  // the day being resumed
  bool begun = false;                   // the journal holds this day
  uint64_t next_record = 1;             // the first record not yet handled
  uint64_t handled_before = 0;          // records an earlier run of the night handled
  CalendarDate today{};                 // the night's date
  bool journal_refused = false;         // stopped for a journal that disagrees with the roster
  uint64_t handled = 0;
  uint64_t settled = 0;
  uint64_t debts = 0;
  uint64_t missing = 0;
};

}  // namespace tallyrn
