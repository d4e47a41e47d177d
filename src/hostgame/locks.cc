#include "hostgame/locks.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/names.h"

namespace tallyrn {
namespace {

constexpr int kLockPollMaxMs = 10;
// Where the lock's directory reports its changes, a release is seen from
// its event; a wait still looks again at least this often.
constexpr int64_t kLockWatchMaxMs = 100;

// The pause before trying again after yielding to another spelling: 1 to
// 8 ms, drawn apart from the run's random generator so that the day's
// draws stay as they are; two programs that yielded to each other do not
// come back in step.
int BackOffMs(Context& ctx) {
  uint64_t x = static_cast<uint64_t>(ctx.clock.MonotonicMicros()) * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<int>((x >> 33) % 8) + 1;
}

// Deletes the stale lock in each spelling that is there, and in each of
// `also` (spellings a look has seen), after a wait of `waited_micros`.
void BreakStaleLock(Context& ctx, const std::string& name, int64_t waited_micros,
                    const std::vector<std::string>& also = {}) {
  const std::string path = ctx.files.Map(name, Op::kErase, Place::kLockBreak);
  std::vector<std::string> paths = ctx.files.OtherSpellingsAt(name, path, Place::kLockBreak);
  paths.push_back(path);
  for (const std::string& seen : also) {
    if (std::find(paths.begin(), paths.end(), seen) == paths.end()) paths.push_back(seen);
  }
  for (const std::string& each : paths) {
    if (ctx.files.ErasePathIfPresent(name, each, Place::kLockBreak)) {
      if (ctx.lock_witness != nullptr) ctx.lock_witness->Broken(each, waited_micros);
    }
  }
}

// A break (or a signal) ends a lock wait while the day has changed nothing
// and the run holds no lock file: the next run settles the shop.
void TakeBreakInWait(Context& ctx) {
  if (ctx.lock_witness == nullptr || !ctx.lock_witness->HoldsAny()) ctx.console.TakeBreakInWait();
}

}  // namespace

CountedString LockName(const CountedString& name) {
  std::string lock = name.str();
  lock.back() = 'X';
  return CountedString(lock);
}

namespace {

// How one try at a lock file ended: taken (`held`), busy (the lock file is
// there), or yielded (another spelling appeared, in `others`, and ours is
// gone). `path`: the lock file the try made or found.
struct Try {
  enum Outcome { kTaken, kBusy, kYielded } outcome;
  std::string path;
  HeldLock held{};
  std::vector<std::string> others{};
};

// One try at the lock file `lock`: the test and the creation in one
// exclusive step, so that two programs that both find the lock free cannot
// both take it (the name maps onto a lock file of any spelling that is
// there), then a second look. `was_taken`: the last try found it taken.
Try TryOnce(Context& ctx, const std::string& lock, bool was_taken) {
  auto [taken, file] = ctx.files.CreateExclusive(lock, Place::kLockTake, was_taken);
  if (taken) return {Try::kBusy, file.path};
  struct stat st {};
  if (ctx.lock_witness != nullptr) st = ctx.files.Status(file, Op::kSize, Place::kLockTake);
  ctx.files.Close(file, Place::kLockTake);
  // Another program may have created its own spelling between our look
  // and our creation. Always yield then: a program that tests and creates
  // never looks again, so keeping ours would let both hold it.
  std::vector<std::string> others = ctx.files.OtherSpellingsAt(lock, file.path, Place::kLockTake);
  if (!others.empty()) {
    ctx.files.ErasePathIfPresent(lock, file.path, Place::kLockRelease);
    return {Try::kYielded, file.path, {}, std::move(others)};
  }
  if (ctx.lock_witness != nullptr) ctx.lock_witness->Taken(lock, file.path, st);
  return {Try::kTaken, file.path, HeldLock(ctx, lock, file.path)};
}

}  // namespace

HeldLock LockFile(Context& ctx, const CountedString& name) {
  const std::string lock = LockName(name).str();
  int64_t start = ctx.clock.MonotonicMicros();
  int pause_ms = 1;
  bool was_taken = false;  // at the last try
  for (;;) {
    Try attempt = TryOnce(ctx, lock, was_taken);
    if (attempt.outcome == Try::kTaken) return std::move(attempt.held);
    if (attempt.outcome == Try::kYielded) {
      // Yielding counts toward the stale rule too, so that another spelling
      // that stays (left by a program that stopped while it held it, and
      // missed by the first look) is broken like any other.
      if (ctx.clock.MonotonicMicros() - start >= kStaleLockMicros) {
        BreakStaleLock(ctx, lock, ctx.clock.MonotonicMicros() - start, attempt.others);
        start = ctx.clock.MonotonicMicros();
        continue;
      }
      TakeBreakInWait(ctx);
      ctx.clock.WaitMs(BackOffMs(ctx));
      continue;
    }
    was_taken = true;
    if (ctx.clock.MonotonicMicros() - start >= kStaleLockMicros) {
      BreakStaleLock(ctx, lock, ctx.clock.MonotonicMicros() - start);
      // The limit starts again, so a lock that another waiter takes right
      // after this break is not broken in turn.
      start = ctx.clock.MonotonicMicros();
      continue;
    }
    TakeBreakInWait(ctx);
    // Where the directory's changes are reported, the wait ends with the
    // holder's removal of its lock; elsewhere pauses that grow to 10 ms cost
    // next to no processor and still see a release within 10 ms.
    const int64_t to_limit_ms = (kStaleLockMicros - (ctx.clock.MonotonicMicros() - start)) / 1000 + 1;
    const int wait_ms = static_cast<int>(std::min(to_limit_ms, kLockWatchMaxMs));
    if (ctx.files.WaitForChangeIn(DirectoryOf(attempt.path), wait_ms) == KeptListings::Wait::kUnwatched) {
      ctx.clock.WaitMs(pause_ms);
      pause_ms = std::min(pause_ms * 2, kLockPollMaxMs);
    }
  }
}

HeldLock TryLockFile(Context& ctx, const CountedString& name) {
  return std::move(TryOnce(ctx, LockName(name).str(), false).held);
}

void BeforeSharedChange(Context& ctx) {
  ctx.console.FirmUpBreakHold();
  // The sync may be long: the run's hold on the module is looked at after it.
  if (ctx.write_ahead != nullptr) ctx.write_ahead->BeforeChange();
  if (ctx.lock_witness != nullptr) ctx.lock_witness->BeforeChange();
}

HeldLock::HeldLock(Context& ctx, std::string name, std::string path)
    : ctx_(&ctx), name_(std::move(name)), path_(std::move(path)), exceptions_at_start_(std::uncaught_exceptions()) {}

HeldLock::HeldLock(HeldLock&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      exceptions_at_start_(other.exceptions_at_start_) {}

HeldLock& HeldLock::operator=(HeldLock&& other) {
  if (this == &other) return *this;
  Release();
  ctx_ = std::exchange(other.ctx_, nullptr);
  name_ = std::move(other.name_);
  path_ = std::move(other.path_);
  exceptions_at_start_ = other.exceptions_at_start_;
  return *this;
}

HeldLock::~HeldLock() noexcept(false) {
  // The failure stop leaves the lock file for the next run to remove.
  if (std::uncaught_exceptions() > exceptions_at_start_) return;
  Release();
}

void HeldLock::Release() {
  if (ctx_ == nullptr) return;
  // The owner is emptied first, so that a deletion that fails and stops the
  // run is not tried again on the way out.
  Context& ctx = *std::exchange(ctx_, nullptr);
  ctx.files.ErasePathIfPresent(name_, path_, Place::kLockRelease);
  if (ctx.lock_witness != nullptr) ctx.lock_witness->Released(path_);
}

}  // namespace tallyrn
