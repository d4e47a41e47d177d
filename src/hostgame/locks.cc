#include "hostgame/locks.h"

#include "platform/clock.h"
#include "platform/context.h"
#include "platform/files.h"
#include "screen/text.h"

namespace tallyrn {

CountedString LockName(const CountedString& name) {
  std::string lock = name.str();
  lock.back() = 'X';
  return CountedString(lock);
}

void LockFile(Context& ctx, const CountedString& name) {
  const CountedString lock = LockName(name);
  int64_t start = ctx.clock.MonotonicMicros();
  for (;;) {
    // The test and the creation in one exclusive step, so that two programs
    // that both find the lock free cannot both take it; the name maps onto
    // a lock file of any spelling that is there.
    OpenFile file;
    if (ctx.files.CreateExclusive(lock.str(), Place::kLockTake, &file)) {
      ctx.files.Close(file, Place::kLockTake);
      return;
    }
    if (ctx.clock.MonotonicMicros() - start >= kStaleLockMicros) {
      ctx.files.EraseIfPresent(lock.str(), Place::kLockBreak);
      // The limit starts again, so a lock that another waiter takes right
      // after this break is not broken in turn.
      start = ctx.clock.MonotonicMicros();
      continue;
    }
    // A short pause costs no processor and still sees a release at once.
    ctx.clock.WaitMs(1);
  }
}

void UnlockFile(Context& ctx, const CountedString& name) {
  DeleteIfExists(ctx, LockName(name), Place::kLockRelease);
}

void DeleteIfExists(Context& ctx, const CountedString& name, Place place) {
  if (FileExists(ctx.files, name)) ctx.files.EraseIfPresent(name.str(), place);
}

}  // namespace tallyrn
