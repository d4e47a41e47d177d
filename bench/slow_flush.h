#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "counting_file_system.h"
#include "platform/file_system.h"

namespace tallyrn::bench {

// What a cache flush costs on a spinning disk (a share in front of a NAS
// takes longer): the time each sync of the slow-disk night adds.
inline constexpr int kSlowFlushMs = 8;

// `target` on a disk whose flushes are slow: each Sync sleeps `flush_ms`
// after the real one returns, whatever thread calls it. The syncs in
// flight are counted, so that a wait can let them finish as a real wait
// would.
class SlowFlushFileSystem : public FileSystemWrapper {
 public:
  SlowFlushFileSystem(FileSystem& target, int flush_ms) : FileSystemWrapper(target), flush_ms_(flush_ms) {}

  int Sync(int fd) override;

  // Blocks as a wait of `ms` on the real clock would let the syncs in
  // flight run: for a moment first (a sync handed to another thread just
  // before has then begun), then until none is in flight, for `ms` at most.
  // Returns the microseconds it blocked.
  int64_t LetFlushesRun(int ms);

 private:
  const int flush_ms_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int in_flight_ = 0;
};

// NoWaitClock over a slow disk: each wait lets the disk's syncs in flight
// finish within it and adds the time it blocked to `slept_us`. A real
// night sleeps the whole wait anyway, so its wall time is the day's wall
// time less `slept_us`, plus the waits.
class FlushCoveringClock : public NoWaitClock {
 public:
  explicit FlushCoveringClock(SlowFlushFileSystem& disk) : disk_(disk) {}

  int64_t slept_us = 0;

  void WaitMs(int milliseconds) override {
    NoWaitClock::WaitMs(milliseconds);
    slept_us += disk_.LetFlushesRun(milliseconds);
  }

 private:
  SlowFlushFileSystem& disk_;
};

}  // namespace tallyrn::bench
