#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/counted_string.h"
#include "platform/context.h"

namespace tallyrn {

// Lock files guard the shared files that are rewritten whole. A lock file
// is an empty file beside the guarded file, named like it with its last
// character replaced by "X"; its presence means "being rewritten".

// The lock file's name for a guarded file name (never empty).
CountedString LockName(const CountedString& name);

// How long a wait lasts before the lock is taken to be stale: 55 ticks of
// the PC timer (18.2 a second), about 3.02 seconds.
inline constexpr int64_t kStaleLockMicros = 55 * 1000000LL * 10 / 182;

// A lock file this run created, and the duty to delete it. The owner
// deletes the file it created, whatever other spelling of the name appears
// meanwhile, when Release() is called or when it goes out of scope. When
// the scope is left because the run is stopping (an exception is in flight
// that was not when the lock was taken: the failure stop), the file stays:
// other programs break a lock left behind as stale, and the run's
// LockWitness has word of it for the run that takes over. An owner that
// was default-made, moved from or released holds nothing.
class HeldLock {
 public:
  HeldLock() = default;
  // `name`: the lock file's system name; `path`: the file created.
  HeldLock(Context& ctx, std::string name, std::string path);
  HeldLock(HeldLock&& other) noexcept;
  // Releases what this owner holds before taking over `other`'s lock.
  HeldLock& operator=(HeldLock&& other);
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  // A deletion that fails stops the run from here as from Release(). An
  // owner kept in a standard container (std::optional, say) is released by
  // hand before the container lets go of it, since the container's own
  // destructor must not throw.
  ~HeldLock() noexcept(false);

  // Deletes the lock file if it is still there, and empties the owner;
  // an empty owner does nothing.
  void Release();

  explicit operator bool() const { return ctx_ != nullptr; }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

 private:
  Context* ctx_ = nullptr;  // null when empty
  std::string name_;
  std::string path_;
  // Exceptions in flight when the lock was taken; more at the end of the
  // scope means the run is stopping.
  int exceptions_at_start_ = 0;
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
[[nodiscard]] HeldLock LockFile(Context& ctx, const CountedString& name);

// One try of LockFile, with no wait: the lock, or an empty owner when a
// lock file of any spelling is there or appears meanwhile (nothing is
// broken as stale). It serves a lock taken while another is held, in the
// other order than its rewrite takes them: a wait there could meet a
// program that holds this one and waits for the other.
[[nodiscard]] HeldLock TryLockFile(Context& ctx, const CountedString& name);

}  // namespace tallyrn
