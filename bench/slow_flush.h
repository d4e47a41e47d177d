#pragma once

#include "counting_file_system.h"
#include "platform/file_system.h"

namespace tallyrn::bench {

// What a cache flush costs on a spinning disk (a share in front of a NAS
// takes longer): the time each sync of the slow-disk night adds.
inline constexpr int kSlowFlushMs = 8;

// `target` on a disk whose flushes are slow: each Sync sleeps `flush_ms`
// after the real one returns. A sync the run makes within a wait is hidden
// by it as in a real night (NoWaitClock::worked_in_waits_us).
class SlowFlushFileSystem : public FileSystemWrapper {
 public:
  SlowFlushFileSystem(FileSystem& target, int flush_ms) : FileSystemWrapper(target), flush_ms_(flush_ms) {}

  int Sync(int fd) override;

 private:
  const int flush_ms_;
};

}  // namespace tallyrn::bench
