#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "hostgame/host_records.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/environment.h"
#include "platform/operator_break.h"
#include "run/program.h"
#include "support/fake_clock.h"
#include "support/faulty_file_system.h"
#include "support/module.h"
#include "support/scripted_random.h"

namespace tallyrn::testing {

// An operator break that a test presses.
class TestBreak : public BreakSource {
 public:
  bool pressed = false;
  int discards = 0;
  bool Pending() override { return pressed; }
  void DiscardInput() override { ++discards; }
};

// The whole program run in-process over a temporary module directory,
// with the test doubles of the platform.
class RunHarness {
 public:
  // Makes the module directory: the program's file and DATA.
  RunHarness();

  TempDir dir;
  FakeClock clock;
  ScriptedRandom random;
  FaultyFileSystem fs;
  TestBreak operator_break;
  Console console{operator_break};
  Environment env;

  std::filesystem::path operator/(const std::string& name) const { return dir / name; }
  Outcome Run(const std::vector<std::string>& args = {});

  std::string Transcript() const;
  // The 80 character bytes of row `row`.
  std::string Row(int row) const;
  // `n` characters of row `row` from column `column`.
  std::string Text(int column, int row, int n) const;
  uint8_t Attr(int column, int row) const { return console.At(column, row).attr; }

  void WriteRoster(const std::vector<ShopPlayerRec>& records);
  // The host player file "player.dat" beside the module (empty GamePath).
  void WriteHost(const std::vector<HostPlayerRec>& records);
};

// The parts of the run over doubles, for calling one operation directly:
// a temporary directory as the working directory.
class TestContext {
 public:
  TestContext();

  TempDir dir;
  FakeClock clock;
  ScriptedRandom random;
  FaultyFileSystem fs;
  TestBreak operator_break;
  Console console{operator_break};
  Files files;
  Context ctx{console, files, clock, random};

  std::filesystem::path operator/(const std::string& name) const { return dir / name; }
  // Runs `op`; returns the exit code of the stop it ended in, or -1.
  template <typename Op>
  int StopCode(Op op) {
    try {
      op();
    } catch (const RunStop& stop) {
      return stop.exit_code;
    }
    return -1;
  }
  // The screen row as character bytes.
  std::string Row(int row) const;
};

HostPlayerRec MakeHost(const std::string& name, int32_t gold, int32_t bank, uint32_t noise_seed = 0);

}  // namespace tallyrn::testing
