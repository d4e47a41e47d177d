#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace tallyrn {

// What one night has done in all, by this run and any run it resumed, as
// the summary line at the end of the run tells it.
struct NightSummary {
  CalendarDate date;
  uint64_t records = 0;    // the roster's records when the night began
  uint64_t resumed_at = 0;  // the record this run resumed the night at; 0 for a night it began
  uint64_t handled = 0;    // records handled so far
  uint64_t settled = 0;    // Fast-Food shops settled
  uint64_t in_debt = 0;    // of them, those that ran into debt
  uint64_t missing = 0;    // Fast-Food shops whose owner is not in the host player file
  std::vector<std::string> missing_shown{};  // the handles of the first kMissingShown of them
  bool complete = false;   // the pass reached its end

  static constexpr size_t kMissingShown = 3;
  // Counts a shop whose owner was not found.
  void AddMissing(const std::string& handle);
};

// The one line that tells where the run's output goes what a night did,
// such as
//   tallyrn: night 2027-01-03 complete (exit code 0): 30 records, 21 settled, 3 in debt, 1 missing (Corwin); record in /var/log/vendrake/tallyrn.log
// `record_where` says where the run record is ("record in FILE", "record
// on standard output", or that there is none). Handles have their unsafe bytes escaped.
std::string SummaryLine(const NightSummary& night, int exit_code, std::string_view record_where);

}  // namespace tallyrn
