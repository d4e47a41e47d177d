#pragma once

namespace tallyrn {

class Clock;
class Console;
class Files;
class Random;
class RunRecord;

// What the parts of the run work with: the screen, the checked file
// operations, the clock, the run's random generator and, where the run
// keeps one, its run record.
struct Context {
  Console& console;
  Files& files;
  Clock& clock;
  Random& random;
  RunRecord* record = nullptr;
};

}  // namespace tallyrn
