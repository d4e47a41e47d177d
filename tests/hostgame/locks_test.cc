#include "hostgame/locks.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "support/harness.h"

namespace tallyrn {
namespace {

using testing::TestContext;
using testing::WriteBytes;

int64_t Ms(int64_t ms) { return ms * 1000; }

TEST(LockName, ReplacesTheLastCharacter) {
  EXPECT_EQ(LockName("DATA\\MINUS.DAT").str(), "DATA\\MINUS.DAX");
  EXPECT_EQ(LockName("C:\\HOST\\Player.Dat").str(), "C:\\HOST\\Player.DaX");
  EXPECT_EQ(LockName("DATA\\$$SHOP$$.TMP").str(), "DATA\\$$SHOP$$.TMX");
  EXPECT_EQ(kStaleLockMicros, 3021978);
}

TEST(LockFile, FreeLockIsTakenAtOnce) {
  TestContext t;
  const HeldLock held = LockFile(t.ctx, "DATA\\MINUS.DAT");
  EXPECT_TRUE(std::filesystem::exists(t / "DATA" / "MINUS.DAX"));
  EXPECT_EQ(std::filesystem::file_size(t / "DATA" / "MINUS.DAX"), 0u);
  EXPECT_TRUE(t.clock.waits.empty());
  EXPECT_TRUE(t.fs.removed.empty());
}

TEST(LockFile, ReleasedWithinTheLimitIsTakenWithoutDeleting) {
  TestContext t;
  const auto lock = t / "DATA" / "MINUS.DAX";
  WriteBytes(lock, "");
  const int64_t start = t.clock.MonotonicMicros();
  t.clock.At(start + Ms(2000), [&] { std::filesystem::remove(lock); });
  const HeldLock held = LockFile(t.ctx, "DATA\\MINUS.DAT");
  EXPECT_TRUE(std::filesystem::exists(lock));
  EXPECT_TRUE(t.fs.removed.empty());
  // Taken within 10 ms of the release, with pauses of at most 10 ms.
  EXPECT_GE(t.clock.MonotonicMicros() - start, Ms(2000));
  EXPECT_LE(t.clock.MonotonicMicros() - start, Ms(2010));
  EXPECT_EQ(t.clock.LongWaits(), std::vector<int>{});
  EXPECT_LT(t.clock.waits.size(), 210u);  // a wait is a wait, not a spin
}

TEST(LockFile, StaleLockIsBrokenAfter55Ticks) {
  TestContext t;
  const auto lock = t / "DATA" / "MINUS.DAX";
  WriteBytes(lock, "left over");
  const int64_t start = t.clock.MonotonicMicros();
  int64_t broken_at = -1;
  t.clock.on_wait = [&](int) {
    if (broken_at < 0 && !std::filesystem::exists(lock)) broken_at = t.clock.MonotonicMicros();
  };
  const HeldLock held = LockFile(t.ctx, "DATA\\MINUS.DAT");
  ASSERT_EQ(t.fs.removed.size(), 1u);
  EXPECT_EQ(t.fs.removed[0], lock.string());
  EXPECT_GE(t.clock.MonotonicMicros() - start, kStaleLockMicros);
  EXPECT_LT(t.clock.MonotonicMicros() - start, kStaleLockMicros + Ms(11));
  EXPECT_EQ(std::filesystem::file_size(lock), 0u);  // ours now
}

TEST(LockFile, BothSpellingsAreOneLock) {
  TestContext t;
  WriteBytes(t / "DATA" / "minus.dax", "");
  t.clock.At(t.clock.MonotonicMicros() + Ms(10), [&] { std::filesystem::remove(t / "DATA" / "minus.dax"); });
  const HeldLock lock = LockFile(t.ctx, "DATA\\Minus.DAT");
  EXPECT_EQ(t.clock.waits, (std::vector<int>{1, 2, 4, 8}));  // 15 ms: the first look after the release
}

// Another program takes the lock between our test and our creation.
class RacingFileSystem : public testing::FaultyFileSystem {
 public:
  std::string lock_path;
  bool raced = false;
  int Open(const std::string& path, int flags, mode_t mode) override {
    if (!raced && path == lock_path) {
      raced = true;
      ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0644));
    }
    return FaultyFileSystem::Open(path, flags, mode);
  }
};

TEST(LockFile, LockTakenBetweenTestAndCreationIsWaitedFor) {
  TestContext t;
  RacingFileSystem fs;
  fs.lock_path = (t / "DATA" / "MINUS.DAX").string();
  Files files(fs, t.console, Environment{}, t.dir.path().string());
  Context ctx{t.console, files, t.clock, t.random};
  t.clock.At(t.clock.MonotonicMicros() + Ms(500), [&] { std::filesystem::remove(fs.lock_path); });
  const HeldLock held = LockFile(ctx, "DATA\\MINUS.DAT");
  EXPECT_TRUE(fs.raced);
  EXPECT_TRUE(fs.removed.empty());  // the other program's lock was not broken
  EXPECT_GE(t.clock.MonotonicMicros(), 1000000 + Ms(500));
  EXPECT_LE(t.clock.MonotonicMicros(), 1000000 + Ms(510));
}

// After breaking a stale lock, a lock that another waiter takes at once is
// given a whole limit of its own.
class RetakingFileSystem : public testing::FaultyFileSystem {
 public:
  int Unlink(const std::string& path) override {
    int rc = FaultyFileSystem::Unlink(path);
    if (rc == 0 && !retaken) {
      retaken = true;
      ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0644));
    }
    return rc;
  }
  bool retaken = false;
};

TEST(LockFile, LimitStartsAgainAfterABreak) {
  TestContext t;
  RetakingFileSystem fs;
  Files files(fs, t.console, Environment{}, t.dir.path().string());
  Context ctx{t.console, files, t.clock, t.random};
  const auto lock = t / "DATA" / "MINUS.DAX";
  WriteBytes(lock, "");
  const int64_t start = t.clock.MonotonicMicros();
  // The other waiter releases its lock two seconds after taking it.
  t.clock.At(start + kStaleLockMicros + Ms(2000), [&] { std::filesystem::remove(lock); });
  const HeldLock held = LockFile(ctx, "DATA\\MINUS.DAT");
  EXPECT_EQ(fs.removed.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(lock));
}

TEST(LockFile, StaleLockThatCannotBeErasedStops) {
  TestContext t;
  WriteBytes(t / "DATA" / "MINUS.DAX", "");
  t.fs.FailOn(testing::FsCall::kUnlink, "MINUS.DAX", EACCES);
  EXPECT_EQ(t.StopCode([&] { (void)LockFile(t.ctx, "DATA\\MINUS.DAT"); }), 5);
  EXPECT_EQ(t.Row(1).substr(0, 31), "Runtime error 005 at 0009:0401.");
}

TEST(HeldLock, ReleaseRemovesTheLockOrNothing) {
  TestContext t;
  HeldLock lock = LockFile(t.ctx, "DATA\\MINUS.DAT");
  lock.Release();
  EXPECT_FALSE(std::filesystem::exists(t / "DATA" / "MINUS.DAX"));
  lock.Release();  // released already: nothing happens
  // A lock file that another program removed (broken as stale) is no failure.
  HeldLock broken = LockFile(t.ctx, "DATA\\MINUS.DAT");
  std::filesystem::remove(broken.path());
  broken.Release();
  EXPECT_EQ(t.fs.removed.size(), 1u);
}

// A program that creates the lock in its own spelling (a DOS program under
// an emulator makes new names all upper or all lower case) between our
// creation and our second look holds it: we yield, whichever spelling.
TEST(LockFile, YieldsToAnotherSpellingCreatedBeforeItLooksAgain) {
  struct Case {
    const char* guarded;
    const char* ours;
    const char* theirs;
  };
  const Case cases[] = {
      {"DATA\\Minus.DAT", "Minus.DAX", "MINUS.DAX"},
      {"DATA\\MINUS.DAT", "MINUS.DAX", "minus.dax"},
      {"DATA\\Minus.DAT", "Minus.DAX", "minus.daX"},
  };
  for (const Case& c : cases) {
    TestContext t;
    const auto theirs = t / "DATA" / c.theirs;
    bool raced = false;
    t.fs.after_exclusive_create = [&](const std::string&) {
      if (raced) return;
      raced = true;
      WriteBytes(theirs, "");
      t.clock.At(t.clock.MonotonicMicros() + Ms(500), [&] { std::filesystem::remove(theirs); });
    };
    const HeldLock lock = LockFile(t.ctx, c.guarded);
    EXPECT_TRUE(raced) << c.theirs;
    EXPECT_EQ(lock.path(), (t / "DATA" / c.ours).string()) << c.theirs;
    // Only our own first creation was removed; theirs was waited for.
    EXPECT_EQ(t.fs.removed, std::vector<std::string>{lock.path()}) << c.theirs;
    EXPECT_GE(t.clock.MonotonicMicros(), 1000000 + Ms(500)) << c.theirs;
    EXPECT_TRUE(std::filesystem::exists(lock.path())) << c.theirs;
  }
}

// The file system with some names missing from every listing but the one
// right after an exclusive creation: a first look that a listing kept
// stale has missed them, the look after the creation sees them.
class StaleFirstLook : public RealFileSystem {
 public:
  std::vector<std::string> hidden;
  int Open(const std::string& path, int flags, mode_t mode) override {
    const int fd = RealFileSystem::Open(path, flags, mode);
    if (fd >= 0 && (flags & O_EXCL) != 0) show_next_ = true;
    return fd;
  }
  int ListMatchesIgnoringCase(const std::string& dir, const std::string& name,
                              std::vector<std::string>* found) override {
    const int rc = RealFileSystem::ListMatchesIgnoringCase(dir, name, found);
    if (!show_next_) {
      std::erase_if(*found, [&](const std::string& n) { return std::count(hidden.begin(), hidden.end(), n) != 0; });
    }
    show_next_ = false;
    return rc;
  }

 private:
  bool show_next_ = false;
};

// A stopped program's lock in another spelling that the first look misses
// makes every take yield: the wait still ends, by the stale rule.
TEST(LockFile, YieldingToASpellingThatStaysEndsByTheStaleRule) {
  TestContext t;
  StaleFirstLook fs;
  fs.hidden = {"minus.dax"};
  Files files(fs, t.console, Environment{}, t.dir.path().string());
  Context ctx{t.console, files, t.clock, t.random};
  WriteBytes(t / "DATA" / "minus.dax", "");
  const HeldLock lock = LockFile(ctx, "DATA\\Minus.DAT");
  EXPECT_EQ(lock.path(), (t / "DATA" / "Minus.DAX").string());
  EXPECT_FALSE(std::filesystem::exists(t / "DATA" / "minus.dax"));
  EXPECT_GE(t.clock.MonotonicMicros() - 1000000, kStaleLockMicros);
}

TEST(LockFile, StaleLockOfAnotherSpellingIsBroken) {
  TestContext t;
  WriteBytes(t / "DATA" / "minus.dax", "");
  const HeldLock lock = LockFile(t.ctx, "DATA\\Minus.DAT");
  EXPECT_EQ(t.fs.removed, std::vector<std::string>{(t / "DATA" / "minus.dax").string()});
  EXPECT_GE(t.clock.MonotonicMicros() - 1000000, kStaleLockMicros);
  EXPECT_EQ(lock.path(), (t / "DATA" / "Minus.DAX").string());
}

// Notes the stale lock files it is told were broken.
class BreakWitness : public LockWitness {
 public:
  void Taken(const std::string&, const std::string&, const struct stat&) override {}
  void Released(const std::string&) override {}
  void Broken(const std::string& path, int64_t waited_micros) override {
    paths.push_back(path);
    waits.push_back(waited_micros);
  }
  bool HoldsAny() const override { return false; }
  void BeforeChange() override {}

  std::vector<std::string> paths;
  std::vector<int64_t> waits;
};

TEST(LockFile, EachStaleSpellingDeletedIsToldToTheWitnessWithTheWait) {
  TestContext t;
  WriteBytes(t / "DATA" / "MINUS.DAX", "");
  WriteBytes(t / "DATA" / "minus.dax", "");
  BreakWitness witness;
  t.ctx.lock_witness = &witness;
  const HeldLock lock = LockFile(t.ctx, "DATA\\Minus.DAT");
  ASSERT_EQ(t.fs.removed.size(), 2u);
  EXPECT_EQ(witness.paths, t.fs.removed);
  for (int64_t waited : witness.waits) {
    EXPECT_GE(waited, kStaleLockMicros);
    EXPECT_LT(waited, kStaleLockMicros + Ms(11));
  }
}

// An owner deletes its lock file at the end of its scope, unless the run
// is stopping: the failure stop leaves it for the next run, and for other
// programs to break as stale. Moved out of the scope, it goes with its new
// owner.
TEST(HeldLock, EndOfScopeReleasesUnlessTheRunStops) {
  struct Case {
    const char* name;
    bool stops;
    bool moved_out;
    bool left;  // the lock file is there after the scope
  };
  const Case cases[] = {
      {"the scope ends", false, false, false},
      {"the run stops inside the scope", true, false, true},
      {"moved out of the scope", false, true, true},
  };
  for (const Case& c : cases) {
    TestContext t;
    HeldLock outer;
    const int code = t.StopCode([&] {
      HeldLock held = LockFile(t.ctx, "DATA\\MINUS.DAT");
      // A file that is not there stops the run (error 2).
      if (c.stops) t.ctx.files.Open("DATA\\NONE.DAT", false, Place::kDebtLedger);
      if (c.moved_out) outer = std::move(held);
    });
    EXPECT_EQ(code, c.stops ? 2 : -1) << c.name;
    EXPECT_EQ(std::filesystem::exists(t / "DATA" / "MINUS.DAX"), c.left) << c.name;
    outer.Release();
    EXPECT_EQ(std::filesystem::exists(t / "DATA" / "MINUS.DAX"), c.stops) << c.name;
  }
}

// The lock we took is the one we release, even when a program that does
// not look has created another spelling meanwhile.
TEST(HeldLock, ReleaseRemovesOnlyTheFileItCreated) {
  TestContext t;
  HeldLock lock = LockFile(t.ctx, "DATA\\Minus.DAT");
  WriteBytes(t / "DATA" / "MINUS.DAX", "");
  lock.Release();
  EXPECT_FALSE(std::filesystem::exists(t / "DATA" / "Minus.DAX"));
  EXPECT_TRUE(std::filesystem::exists(t / "DATA" / "MINUS.DAX"));
}

TEST(LockFile, UnreadableDirectoryStopsWithItsOwnError) {
  for (int err : {EIO, EACCES, EMFILE}) {
    TestContext t;
    t.fs.FailOn(testing::FsCall::kList, "DATA", err, 1);  // the second look, after the creation
    const int code = t.StopCode([&] { (void)LockFile(t.ctx, "DATA\\Minus.DAT"); });
    EXPECT_EQ(code, err == EIO ? 100 : err == EACCES ? 5 : 4) << err;
  }
}

// Two programs locking the same file many times: never both inside.
TEST(LockFile, TwoProcessesNeverHoldItTogether) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir / "DATA");
  const auto inside = dir / "inside";
  auto contend = [&] {
    RealFileSystem fs;
    RealClock clock;
    testing::ScriptedRandom random;
    testing::TestBreak brk;
    Console console(brk);
    Files files(fs, console, Environment{}, dir.path().string());
    Context ctx{console, files, clock, random};
    int overlaps = 0;
    for (int i = 0; i < 200; ++i) {
      HeldLock lock = LockFile(ctx, "DATA\\MINUS.DAT");
      // Entering the guarded section: fails if the other one is inside.
      int fd = ::open(inside.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
      if (fd < 0) {
        ++overlaps;
      } else {
        ::close(fd);
        std::filesystem::remove(inside);
      }
      lock.Release();
    }
    return overlaps;
  };
  pid_t child = fork();
  if (child == 0) _exit(contend() == 0 ? 0 : 1);
  int overlaps = contend();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(overlaps, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tallyrn
