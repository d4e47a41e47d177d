#pragma once

#include <cstdint>
#include <string>

#include "platform/environment.h"

namespace tallyrn {

class BreakSource;
class Clock;
class Console;
class FileSystem;
class Processes;
class Random;

// The services the run uses, as handed to the program's entry: real ones
// from main, doubles from the tests.
struct Platform {
  Console& console;
  FileSystem& fs;
  Clock& clock;
  Random& random;
  Processes& processes;
  Environment env;
  std::string work_dir;  // absolute; the module's directory unless -C moves it
  // Where the run record goes without --log (standard output when it is no
  // terminal), or -1 for nowhere.
  int record_fd = -1;
  // The program's own file (absolute), for the hint of a start beside no
  // file of it; empty when unknown.
  std::string program_path{};
  // This process's number, which every line of its run record carries.
  int64_t pid = 0;
};

}  // namespace tallyrn
