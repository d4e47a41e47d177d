// The ordinary night that `make demo` runs (tallyrn-sample --night), run
// whole in-process: it ends as the demo's key tells, whatever the draws.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/process.h"
#include "support/record_lines.h"

namespace tallyrn::testing {
namespace {

struct NightEnd {
  Outcome outcome;
  std::set<std::string> debtors;   // handles of the settled events with a debt
  std::set<std::string> missing;   // handles of the missing events
  int settled = 0;
  std::string magda_debt, magda_ledger_total;
};

NightEnd RunSampleNight(RunHarness& run) {
  NightEnd end;
  const ProcessResult made =
      RunProcess(TALLYRN_SAMPLE_BINARY, {"--night", run.dir.path().string()}, run.dir.path());
  EXPECT_EQ(made.exit_code, 0) << made.err;
  TempDir log;
  end.outcome = run.Run({"--log", (log / "record").string()});
  for (const std::string& line : LinesOf(ReadBytes(log / "record"))) {
    const std::optional<ParsedLine> parsed = ParseLine(line);
    if (!parsed) {
      ADD_FAILURE() << line;
      continue;
    }
    const std::string handle = parsed->Get("handle").value_or("");
    if (parsed->name == "missing") end.missing.insert(handle);
    if (parsed->name != "settled") continue;
    ++end.settled;
    if (parsed->Get("debt") != "0") end.debtors.insert(handle);
    if (handle == "Magda") {
      end.magda_debt = parsed->Get("debt").value_or("");
      end.magda_ledger_total = parsed->Get("ledger_total").value_or("");
    }
  }
  return end;
}

// Each draw the night makes depends on the roster alone, so a first run with
// the smallest draws tells the bounds for a second with the largest.
TEST(SampleNight, EndsAsTheDemoKeyTellsWithTheSmallestAndTheLargestDraws) {
  RunHarness smallest;
  std::vector<NightEnd> ends;
  ends.push_back(RunSampleNight(smallest));
  RunHarness largest;
  for (int32_t bound : smallest.random.bounds) largest.random.script.push_back(bound - 1);
  ends.push_back(RunSampleNight(largest));
  ASSERT_TRUE(largest.random.script.empty());

  for (size_t i = 0; i < ends.size(); ++i) {
    SCOPED_TRACE(i == 0 ? "smallest draws" : "largest draws");
    RunHarness& run = i == 0 ? smallest : largest;
    const NightEnd& end = ends[i];
    EXPECT_EQ(end.outcome.exit_code, 0) << end.outcome.detail;
    EXPECT_EQ(end.settled, 21);
    EXPECT_EQ(end.debtors, (std::set<std::string>{"Grimsby", "Magda", "Bartho"}));
    EXPECT_EQ(end.missing, (std::set<std::string>{"Corwin"}));
    // Her debt from an earlier shop stands in the ledger the night reads.
    EXPECT_EQ(end.magda_ledger_total, std::to_string(182500 + std::stol(end.magda_debt)));
    // The final screen: the last record has no shop, and the missing
    // owner's message stands whole over "Money earned:".
    EXPECT_EQ(run.Text(3, 5, 18), "User handle : Ulla");
    EXPECT_EQ(run.Text(11, 11, 20), "No shop - No action.");
    EXPECT_EQ(run.Row(12).substr(0, 31), "HOST\\Player.Dat Not Found Error");
    EXPECT_EQ(run.Text(3, 13, 12), "Money lost  ");
  }
}

// An option is never taken for the directory to write the module into.
TEST(SampleTool, OptionsAreNoDirectory) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  const Case cases[] = {{{"--help"}, 0}, {{"-h"}, 0}, {{"--bogus"}, 2}, {{"--night", "--help"}, 2}};
  for (const Case& c : cases) {
    TempDir dir;
    const ProcessResult result = RunProcess(TALLYRN_SAMPLE_BINARY, c.args, dir.path());
    EXPECT_EQ(result.exit_code, c.exit_code) << c.args.back();
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.args.back() << ": a module was written";
  }
}

}  // namespace
}  // namespace tallyrn::testing
