#pragma once

namespace tallyrn {

class Clock;
class Console;
class Files;
class LockWitness;
class Random;
class RunRecord;
class WriteAhead;

// What the parts of the run work with: the screen, the checked file
// operations, the clock, the run's random generator and, where the run
// keeps them, its run record, the witness of the lock files it holds and
// of the stale ones it breaks, and what is written ahead of each change of
// a shared file (the run's journal).
struct Context {
  Console& console;
  Files& files;
  Clock& clock;
  Random& random;
  RunRecord* record = nullptr;
  LockWitness* lock_witness = nullptr;
  WriteAhead* write_ahead = nullptr;
};

}  // namespace tallyrn
