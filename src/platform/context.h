#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace tallyrn {

class Clock;
class Console;
class DeferredWork;
class Files;
class Random;

// Hears of each lock file the run creates and deletes, so that a run that
// stops while it holds one leaves word of it (which file, and its identity)
// for the run that takes over; that run removes it rather than leave every
// other program to wait it out as stale. It also hears of each stale lock
// file a wait breaks, for the run's record.
class LockWitness {
 public:
  virtual ~LockWitness() = default;
  // `name`: the lock's system name; `path`: the file created, with its status.
  virtual void Taken(const std::string& name, const std::string& path, const struct stat& st) = 0;
  virtual void Released(const std::string& path) = 0;
  // The lock file at `path` was deleted as stale, `waited_micros` after
  // the wait began (or last broke one).
  virtual void Broken(const std::string& path, int64_t waited_micros) = 0;
  // Whether the run holds a lock file now.
  virtual bool HoldsAny() const = 0;
  // Called just before each change of a shared file: stops the run when it
  // no longer holds the module (another run took over while it was held up).
  virtual void BeforeChange() = 0;
};

// What is written ahead of every change of a shared file. It is told just
// before each such change, and then puts on the disk what it holds for the
// change and has not yet synced, so that entries written back to back cost
// one sync.
class WriteAhead {
 public:
  virtual ~WriteAhead() = default;
  virtual void BeforeChange() = 0;
};

// What the parts of the run work with: the screen, the checked file
// operations, the clock, the run's random generator and, where the run
// keeps them, the witness of the lock files it holds and of the stale ones
// it breaks, what is written ahead of each change of a shared file (the
// run's journal) and, through the roster pass, the work that changes leave
// for the pause after the record. The run's own floor adds its record
// (RunContext).
struct Context {
  Console& console;
  Files& files;
  Clock& clock;
  Random& random;
  LockWitness* lock_witness = nullptr;
  WriteAhead* write_ahead = nullptr;
  DeferredWork* deferred = nullptr;
};

}  // namespace tallyrn
