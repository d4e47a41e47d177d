#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/console.h"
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
};

}  // namespace tallyrn::testing
