#pragma once

namespace tallyrn {

class Clock;
class Console;
class Files;
class Random;

// What the parts of the run work with: the screen, the checked file
// operations, the clock and the run's random generator.
struct Context {
  Console& console;
  Files& files;
  Clock& clock;
  Random& random;
};

}  // namespace tallyrn
