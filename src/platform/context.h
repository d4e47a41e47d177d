#pragma once

namespace tallyrn {

class Clock;
class Console;
class DeferredWork;
class Files;
class LockWitness;
class Random;
class RunRecord;
class WriteAhead;

// What the parts of the run work with: the screen, the checked file
// operations, the clock, the run's random generator and, where the run
// keeps them, its run record, the witness of the lock files it holds and
// of the stale ones it breaks, what is written ahead of each change of a
// shared file (the run's journal) and, through the roster pass, the work
// that changes leave for the pause after the record.
struct Context {
  Console& console;
  Files& files;
  Clock& clock;
  Random& random;
  RunRecord* record = nullptr;
  LockWitness* lock_witness = nullptr;
  WriteAhead* write_ahead = nullptr;
  DeferredWork* deferred = nullptr;
};

}  // namespace tallyrn
