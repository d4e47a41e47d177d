#pragma once

#include <string>
#include <vector>

#include "base/counted_string.h"

namespace tallyrn {

struct Platform;

// The exit code of a command line the program does not take (EX_USAGE).
inline constexpr int kExitUsage = 64;

// How a run ended.
struct Outcome {
  int exit_code = 0;
  std::string detail;   // for standard error (after the screen), when not empty
  std::string message;  // --help or --version text for standard output
  bool screen = true;   // false: no run took place, and no screen is shown
  bool console_failed = false;  // writing to standard output failed
  // The detail goes to the systemd journal (standard error its stream):
  // each line starts with the journal's priority, "<4>" for a `warning`
  // (a refusal a scheduler meets on its own, a break), else "<3>".
  bool for_journal = false;
  bool warning = false;
  // The summary line of each night the run began or resumed, for standard
  // error after the detail, with the journal's priority when it goes there.
  std::string summary{};
};

// The program's entry: runs the day's maintenance in `platform.work_dir`
// (or the directory of -C) and returns how it ended. Every stop of the run
// (refusal, failure, operator break) unwinds to here.
Outcome RunProgram(const std::vector<std::string>& args, Platform& platform);

// Records that writing the screen to standard output (its transcript or
// the live screen) failed with errno `err`, after the day's files are
// complete: a run that had ended well ends with failure stop 101 instead;
// the detail says what failed either way.
void ConsoleWriteFailed(Outcome& outcome, int err);

// The same for a line of the run record that could not be written to
// `target` (its file's path, or "standard output").
void RecordWriteFailed(Outcome& outcome, int err, const std::string& target);

// What goes to standard error: the detail, each line with the journal's
// priority when it goes there, then the nights' summary lines; "" when
// there is neither.
std::string StandardErrorText(const Outcome& outcome);

// The usage text of --help.
std::string UsageText();

}  // namespace tallyrn
