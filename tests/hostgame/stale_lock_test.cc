// Lock files on the real clock: a lock that nobody releases is broken after
// 55 ticks, one that its owner releases in time is waited for.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hostgame/locks.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/listing_cache.h"
#include "platform/names.h"
#include "support/harness.h"

namespace tallyrn {
namespace {

using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

constexpr const char* kGuarded = "DATA\\MINUS.DAT";
constexpr const char* kLockSpelling = "MINUS.DAX";
constexpr int64_t kThreePointZeroTwoSeconds = 3020000;
// Far above the limit, for a machine busy with other work.
constexpr int64_t kGenerousBound = 30 * 1000000LL;

std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The real file system, noting whether the lock file was looked for (in any
// spelling) and, on the monotonic clock, every removal of one.
class WatchedFileSystem : public RealFileSystem {
 public:
  struct Removal {
    int64_t at;
    std::string path;
  };

  explicit WatchedFileSystem(Clock& clock) : clock_(clock) {}

  bool looked_for = false;
  std::vector<Removal> removals;

  int Open(const std::string& path, int flags, mode_t mode) override {
    NoteTest(BaseName(path));
    return RealFileSystem::Open(path, flags, mode);
  }
  int StatPath(const std::string& path, struct stat* st) override {
    NoteTest(BaseName(path));
    return RealFileSystem::StatPath(path, st);
  }
  int Unlink(const std::string& path) override {
    if (EqualsIgnoringCase(BaseName(path), kLockSpelling)) removals.push_back({clock_.MonotonicMicros(), path});
    return RealFileSystem::Unlink(path);
  }

 private:
  void NoteTest(const std::string& name) {
    if (EqualsIgnoringCase(name, kLockSpelling)) looked_for = true;
  }

  Clock& clock_;
};

// Another program's lock file, in its spelling, that it removes after
// `release_after_ms` or never (-1).
struct StaleCase {
  const char* label;
  const char* spelling;
  int release_after_ms;
  bool through_events = false;  // the directory's listing kept, its changes waited for
};

void PrintTo(const StaleCase& c, std::ostream* os) { *os << c.label; }

class StaleLock : public ::testing::TestWithParam<StaleCase> {};

// The lock files of the guarded ledger in DATA, in whatever spelling.
std::vector<std::filesystem::path> LockFilesIn(const std::filesystem::path& data) {
  std::vector<std::filesystem::path> locks;
  for (const auto& entry : std::filesystem::directory_iterator(data)) {
    if (EqualsIgnoringCase(entry.path().filename().string(), kLockSpelling)) locks.push_back(entry.path());
  }
  return locks;
}

TEST_P(StaleLock, IsBrokenOnlyAfterTheLimit) {
  const StaleCase& c = GetParam();
  TempDir dir;
  std::filesystem::create_directory(dir / "DATA");
  const std::filesystem::path theirs = dir / "DATA" / c.spelling;
  // Not empty, so that the lock the run creates can be told from it.
  WriteBytes(theirs, "held by another program");

  RealClock clock;
  WatchedFileSystem fs(clock);
  CachingFileSystem cache(fs);
  testing::TestBreak operator_break;
  Console console(operator_break);
  Files files(c.through_events ? static_cast<FileSystem&>(cache) : fs, console, Environment{}, dir.path().string());
  testing::ScriptedRandom random;
  Context ctx{console, files, clock, random};

  std::atomic<int64_t> released_at{-1};
  std::thread owner;
  if (c.release_after_ms >= 0) {
    owner = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.release_after_ms));
      released_at = clock.MonotonicMicros();
      std::filesystem::remove(theirs);
    });
  }
  const int64_t called = clock.MonotonicMicros();
  const HeldLock held = LockFile(ctx, kGuarded);
  const int64_t returned = clock.MonotonicMicros();
  if (owner.joinable()) owner.join();

  ASSERT_TRUE(fs.looked_for);
  EXPECT_LT(returned - called, kGenerousBound);
  std::vector<WatchedFileSystem::Removal> broken;
  for (const auto& removal : fs.removals) {
    if (removal.path == theirs.string()) broken.push_back(removal);
  }
  if (c.release_after_ms < 0) {
    ASSERT_FALSE(broken.empty()) << "the lock left behind was never broken";
    // From the call: the run's limit starts when it begins to try, before
    // its first look, which a busy machine may delay by a millisecond or more.
    EXPECT_GE(broken.front().at - called, kThreePointZeroTwoSeconds);
  } else {
    EXPECT_TRUE(broken.empty()) << "a lock released after " << c.release_after_ms << " ms was broken";
    EXPECT_GE(returned, released_at.load()) << "the lock was taken while its owner held it";
  }
  // The run holds the lock now, in a file of its own.
  const auto locks = LockFilesIn(dir / "DATA");
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(ReadBytes(locks[0]), "");
}

INSTANTIATE_TEST_SUITE_P(
    RealClock, StaleLock,
    ::testing::Values(StaleCase{"LeftBehind", "MINUS.DAX", -1}, StaleCase{"LeftBehindOtherSpelling", "minus.daX", -1},
                      StaleCase{"ReleasedAfterOneSecond", "MINUS.DAX", 1000},
                      StaleCase{"ReleasedAfterOneSecondOtherSpelling", "Minus.Dax", 1000},
                      StaleCase{"LeftBehindThroughEvents", "minus.daX", -1, true},
                      StaleCase{"ReleasedAfterOneSecondThroughEvents", "Minus.Dax", 1000, true}),
    [](const ::testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tallyrn
