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
#include "support/fake_processes.h"
#include "support/faulty_file_system.h"
#include "support/module.h"
#include "support/scripted_random.h"

namespace tallyrn::testing {

// An operator break that a test presses (or a signal it sends).
class TestBreak : public BreakSource {
 public:
  bool pressed = false;
  bool by_key = true;  // Ctrl-C, else a scheduler's signal
  int discards = 0;
  bool Pending() override { return pressed; }
  bool FromKey() override { return by_key; }
  void DiscardInput() override { ++discards; }
};

// The platform's doubles over a temporary directory with DATA in it.
struct TestPlatform {
  TestPlatform();

  TempDir dir;
  FakeClock clock;
  ScriptedRandom random;
  FakeProcesses processes;
  FaultyFileSystem fs;
  TestBreak operator_break;
  Console console{operator_break};

  std::filesystem::path operator/(const std::string& name) const { return dir / name; }
  // The 80 character bytes of row `row`.
  std::string Row(int row) const { return Text(1, row, kScreenColumns); }
  // `n` characters of row `row` from column `column`.
  std::string Text(int column, int row, int n) const;
};

// The whole program run in-process over a temporary module directory.
class RunHarness : public TestPlatform {
 public:
  // Adds the program's file to the module directory.
  RunHarness();

  Environment env;
  int record_fd = -1;  // where the run record goes without --log
  std::string program_path;  // the program's own file, as main finds it

  Outcome Run(const std::vector<std::string>& args = {});
  // The same with `machine` telling of this machine's processes (the real
  // ones, read through `fs`, say) in place of `processes`.
  Outcome RunWith(Processes& machine, const std::vector<std::string>& args = {});

  std::string Transcript() const;
  uint8_t Attr(int column, int row) const { return console.At(column, row).attr; }

  void WriteRoster(const std::vector<ShopPlayerRec>& records);
  // The host player file "player.dat" beside the module (empty GamePath).
  void WriteHost(const std::vector<HostPlayerRec>& records);
};

// The parts of the run over doubles, for calling one operation directly:
// a temporary directory as the working directory.
class TestContext : public TestPlatform {
 public:
  TestContext();

  Files files;
  Context ctx{console, files, clock, random};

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
};

HostPlayerRec MakeHost(const std::string& name, int32_t gold, int32_t bank, uint32_t noise_seed = 0);

}  // namespace tallyrn::testing
