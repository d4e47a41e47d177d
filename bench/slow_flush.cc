#include "slow_flush.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tallyrn::bench {
namespace {

// Long enough for a thread woken to sync to have begun.
constexpr auto kSettle = std::chrono::milliseconds(1);

}  // namespace

int SlowFlushFileSystem::Sync(int fd) {
  {
    std::lock_guard lock(mutex_);
    ++in_flight_;
  }
  const int result = FileSystemWrapper::Sync(fd);
  // A real sleep: what the bench shows is wall time.
  std::this_thread::sleep_for(std::chrono::milliseconds(flush_ms_));
  {
    std::lock_guard lock(mutex_);
    --in_flight_;
  }
  idle_.notify_all();
  return result;
}

int64_t SlowFlushFileSystem::LetFlushesRun(int ms) {
  const auto start = std::chrono::steady_clock::now();
  const auto wait = std::chrono::milliseconds(std::max(ms, 0));
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSettle, wait));
  {
    std::unique_lock lock(mutex_);
    idle_.wait_until(lock, start + wait, [this] { return in_flight_ == 0; });
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tallyrn::bench
