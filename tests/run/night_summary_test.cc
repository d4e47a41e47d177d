// The summary line that tells a scheduler's output what a night did.

#include "run/night_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallyrn {
namespace {

// Builds a finished night of 30 records, all handled; a test that needs a stopped or resumed one
// changes the returned copy.
NightSummary Night(uint64_t settled, uint64_t in_debt, const std::vector<std::string>& missing) {
  NightSummary night{.date = {2027, 1, 3}, .records = 30, .handled = 30, .settled = settled, .in_debt = in_debt};
  // Handles go in one at a time and in order, which decides who is named: five give "A, B\x1B[2J,
  // C and 2 more".
  for (const std::string& handle : missing) night.AddMissing(handle);
  night.complete = true;
  return night;
}

TEST(SummaryLine, TellsTheNightsTotalsAndTheFirstMissingOwners) {
  struct Case {
    NightSummary night;
    // Handed to SummaryLine beside the night, so each case must pair it sensibly with `complete`:
    // 0 for the complete nights, 5 for the stopped one.
    int exit_code;
    const char* line;
  };
  NightSummary stopped = Night(4, 1, {"Joe Doe"});
  stopped.complete = false;
  // Only the handled count drops, so the line reads "stopped after 9 of its records" yet still
  // totals 30.
  stopped.handled = 9;
  NightSummary resumed = Night(21, 3, {});
  resumed.resumed_at = 12;
  const Case cases[] = {
      {Night(21, 3, {"Corwin"}), 0,
       "tallyrn: night 2027-01-03 complete (exit code 0): 30 records, 21 settled, 3 in debt, 1 missing (Corwin); "
       "record in /var/log/vendrake/tallyrn.log"},
      {Night(21, 0, {}), 0,
       "tallyrn: night 2027-01-03 complete (exit code 0): 30 records, 21 settled, 0 in debt, 0 missing; record in "
       "/var/log/vendrake/tallyrn.log"},
      // Only the first three are named; a handle's control bytes never reach the output raw.
      {Night(2, 0, {"A", "B\x1b[2J", "C", "D", "E"}), 0,
       "tallyrn: night 2027-01-03 complete (exit code 0): 30 records, 2 settled, 0 in debt, 5 missing (A, B\\x1B[2J, "
       "C and 2 more); record in /var/log/vendrake/tallyrn.log"},
      {stopped, 5,
       "tallyrn: night 2027-01-03 stopped after 9 of its records (exit code 5): 30 records, 4 settled, 1 in debt, 1 "
       "missing (Joe Doe); record in /var/log/vendrake/tallyrn.log"},
      {resumed, 0,
       "tallyrn: night 2027-01-03 resumed at record 12, complete (exit code 0): 30 records, 21 settled, 3 in debt, 0 "
       "missing; record in /var/log/vendrake/tallyrn.log"},
  };
  for (const Case& c : cases) {
    // The whole line is compared, punctuation included; a mismatch does not keep the later cases
    // from running.
    EXPECT_EQ(SummaryLine(c.night, c.exit_code, "record in /var/log/vendrake/tallyrn.log"), c.line);
  }
}

}  // namespace
}  // namespace tallyrn
