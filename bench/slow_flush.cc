#include "slow_flush.h"

#include <chrono>
#include <thread>

namespace tallyrn::bench {

int SlowFlushFileSystem::Sync(int fd) {
  const int result = FileSystemWrapper::Sync(fd);
  // A real sleep: what the bench shows is wall time.
  std::this_thread::sleep_for(std::chrono::milliseconds(flush_ms_));
  return result;
}

}  // namespace tallyrn::bench
