#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/counted_string.h"
#include "platform/failure.h"

namespace tallyrn {

struct Context;

// Lock files guard the shared files that are rewritten whole. A lock file
// is an empty file beside the guarded file, named like it with its last
// character replaced by "X"; its presence means "being rewritten".

// The lock file's name for a guarded file name (never empty).
CountedString LockName(const CountedString& name);

// How long a wait lasts before the lock is taken to be stale: 55 ticks of
// the PC timer (18.2 a second), about 3.02 seconds.
inline constexpr int64_t kStaleLockMicros = 55 * 1000000LL * 10 / 182;

// A lock file this run created: the one it must delete, whatever other
// spelling of the name appears meanwhile.
struct HeldLock {
  std::string name;  // the lock file's system name
  std::string path;  // the file created
};

// Told of each lock file the run creates and deletes, so that a run that
// stops while it holds one leaves word of it (which file, and its identity)
// for the run that takes over, which removes it rather than leave every
// other program to wait it out as stale; and of each stale one a wait
// breaks, for the run's record.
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

// Tells the run's witness, where it keeps one, that a shared file is about
// to change, and has what is written ahead of the change put on the disk.
void BeforeSharedChange(Context& ctx);

// Waits until no lock file exists for `name` in any spelling, then creates
// it exclusively and looks again: when another spelling of it appeared
// meanwhile (a program that creates the name in its own spelling), ours
// is removed and the wait goes on after a short random pause, so that two
// programs never both hold it. A lock file still there kStaleLockMicros
// after the wait began (or after this wait last broke one) is deleted as
// stale, in every spelling.
HeldLock LockFile(Context& ctx, const CountedString& name);

// One try of LockFile, with no wait: the lock, or nothing when a lock file
// of any spelling is there or appears meanwhile (nothing is broken as
// stale). For a lock taken while another is held in the other order than
// its rewrite takes them, where a wait could meet a program that holds
// this one and waits for the other.
std::optional<HeldLock> TryLockFile(Context& ctx, const CountedString& name);

// Deletes the lock file that LockFile created, if it is still there.
void UnlockFile(Context& ctx, const HeldLock& lock);

// Erases the file `name` if it exists; one that goes away meanwhile is
// no failure.
void DeleteIfExists(Context& ctx, const CountedString& name, Place place);

}  // namespace tallyrn
