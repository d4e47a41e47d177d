#pragma once

#include <string>
#include <vector>

#include "screen/counted_string.h"

namespace tallyrn {

struct CalendarDate;
struct Platform;

// The day's stamp: year + month + day in decimal (14 March 1995 is "2012").
CountedString DateStamp(const CalendarDate& date);

// How a run ended.
struct Outcome {
  int exit_code = 0;
  std::string detail;   // for standard error after the screen, when not empty
  std::string message;  // --help or --version text; no screen is shown then
};

// The program's entry: runs the day's maintenance in `platform.work_dir`
// (or the directory of -C) and returns how it ended. Every stop of the run
// (refusal, failure, operator break) unwinds to here.
Outcome RunProgram(const std::vector<std::string>& args, Platform& platform);

// The usage text of --help.
std::string UsageText();

}  // namespace tallyrn
