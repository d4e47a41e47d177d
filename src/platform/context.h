#pragma once

namespace tallyrn {

class Clock;
class Console;
class Files;
class LockWitness;
class Random;
class RunRecord;

// What the parts of the run work with: the screen, the checked file
// operations, the clock, the run's random generator and, where the run
// keeps them, its run record and the witness of the lock files it holds
// and of the stale ones it breaks.
struct Context {
  Console& console;
  Files& files;
  Clock& clock;
  Random& random;
  RunRecord* record = nullptr;
  LockWitness* lock_witness = nullptr;
};

}  // namespace tallyrn
