#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_names.h"
#include "hostgame/locks.h"
#include "platform/processes.h"

namespace tallyrn {

struct Context;

// The exit code of a start refused because another run of the module is
// under way, and of a run that finds its lock taken over: a scheduler
// should start it again later (sysexits' EX_TEMPFAIL).
inline constexpr int kExitRunning = 75;

// A lock not refreshed for this long is taken to be left by a run that
// ended without removing it on another machine (on this one the holder's
// process tells at once). The holder refreshes it every kRunLockRefreshSeconds.
inline constexpr int64_t kRunLockStaleSeconds = 120;
inline constexpr int64_t kRunLockRefreshSeconds = 10;

// A lock file of the shared files that the run holds, as it was created.
struct HeldLockFile {
  std::string name;  // its system name
  uint64_t inode = 0;
  int64_t modified_ns = 0;  // its change time, in nanoseconds since the epoch
  friend bool operator==(const HeldLockFile&, const HeldLockFile&) = default;
};

// What the lock file says: the process that holds it, when its run began,
// and the lock files of the shared files it has taken this night, the
// latest of each name (held now, or released in a removal a power cut may
// lose). A line
// "tallyrn-run pid=N start=N host=HEX boot=HEX since=N", then a line
// "held inode=N modified=N name=HEX" for each, then blanks where a longer
// text stood before.
struct RunLockHolder {
  ProcessId process;
  int64_t since = 0;  // seconds since the epoch
  std::vector<HeldLockFile> held;
  bool ended = false;  // its run has stopped, leaving the lock files it held (" ended=1")
  friend bool operator==(const RunLockHolder&, const RunLockHolder&) = default;
};

std::string RunLockText(const RunLockHolder& holder);
// The holder a lock file's text names; none for text in another form (a
// lock still being written, say).
std::optional<RunLockHolder> ParseRunLock(std::string_view text);

enum class RunLockState {
  kHeld,        // another run holds it
  kHolderGone,  // its run has ended, or its process on this machine has
  kStale,       // not refreshed for longer than kRunLockStaleSeconds
};

// How a lock with `holder` (none: unreadable text), last written at
// `modified`, stands for process `self` at time `now` (seconds since the
// epoch). The holder's process is asked after only on its own machine and
// boot; elsewhere its age tells.
RunLockState JudgeRunLock(const std::optional<RunLockHolder>& holder, int64_t modified, const ProcessId& self,
                          int64_t now, Processes& processes);

// One run of a module at a time, on one machine or across the nodes that
// share its directory: a run holds the module's run lock (kRunLockName), a
// file of its own that it creates exclusively (the one test that holds
// wherever the host game's lock files hold, network and FUSE file systems
// included) and keeps from its start to its end.
//
// The run lock of one run; it tells in its file which lock files of the
// shared files the run holds, so that the run that breaks it after a stop
// removes them (those still there as the stopped run created them), and
// records each stale one the run breaks (a `lock_broken` event).
class RunLock : public LockWitness {
 public:
  RunLock(Context& ctx, Processes& processes) : ctx_(ctx), processes_(processes) {}
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Takes the lock before the run reads any file of its night. A lock whose
  // holder has ended, or that is stale, is broken (a `lock_broken` event).
  // When another run holds it, the start is refused (kExitRunning, a `refused`
  // event) with nothing read or changed. Without a DATA directory there is
  // nothing to guard: the run goes on to its own stop for that.
  void Take();
  // The run calls this before each change of the night. Every kRunLockRefreshSeconds
  // it checks that the lock is still this run's and writes it again. A run
  // that was held up (stopped, or its machine asleep) long enough for
  // another run to break its lock stops here (kExitRunning, `lock_lost`)
  // before it changes anything more.
  void KeepHeld();
  // Removes the lock when it is still this run's. `checked`: a failure
  // stops the run; otherwise it is the best that can be done while the
  // run is stopping for another reason.
  void Release(bool checked);
  // Syncs the directories of the lock files the night took, so that their
  // removals, and those of the rewrites' temporary files beside them, are
  // on the disk before the night is recorded as done: a power cut after it
  // brings none back.
  void SyncLockDirectories();
  // Whether Take broke the lock of a run that ended without removing it
  // (its temporary files may be left too).
  bool BrokeALock() const { return broke_; }

  void Taken(const std::string& name, const std::string& path, const struct stat& st) override;
  void Released(const std::string& path) override;
  bool HoldsAny() const override { return !held_paths_.empty(); }
  void Broken(const std::string& path, int64_t waited_micros) override;
  void BeforeChange() override { KeepHeld(); }

 private:
  struct Found {
    bool present = false;
    std::string text;
    int64_t modified = 0;
  };
  // Creates the lock with its text; 0, or -EEXIST when another run's lock is
  // there, or -ENOENT when the directory is missing.
  int CreateWhole();
  // The same where the file system has no hard links.
  int CreateInPlace();
  struct OwnFile {
    std::string name;  // its system name
    std::string path;
  };
  // A name beside the lock that only this process uses.
  OwnFile OwnName(const char* what);
  // Takes `fd`, the new lock's file, and writes the holder's text.
  void Opened(int fd, const OwnFile& file);
  // Removes what stopped runs left beside the lock (see CreateWhole).
  void RemoveLeftovers();
  Found ReadLock();
  // Breaks the lock judged in `found`. It is called only under the
  // breaker's lock, a file beside the lock that one start at a time creates.
  void Break(const Found& found, RunLockState state);
  // False when another start held the breaker's lock all the while.
  bool TakeBreakerLock();
  void ReleaseBreakerLock();
  [[noreturn]] void Refuse(const Found& found);
  // Removes the lock files a stopped holder held that are still its own.
  void RemoveHeldLocks(const RunLockHolder& holder);

  // Whether the lock's name still names the file this run created.
  bool StillOurs();
  // Whether the lock's name, of status `st`, names the file this run holds:
  // the same file, or one that names this run as its holder. Never stops.
  bool NamesUs(const struct stat& st);
  // The holder's text, padded to what was written last.
  std::string PaddedText() const;
  void Write();
  // The file a start that breaks the lock holds meanwhile.
  OwnFile BreakerFile() const;

  Context& ctx_;
  Processes& processes_;
  std::string path_;
  RunLockHolder holder_;
  std::vector<std::string> held_paths_;  // the lock files it holds now
  size_t written_ = 0;                   // the length of the text written last
  int fd_ = -1;
  OwnFile file_;                   // what fd_ is open on
  std::optional<OwnFile> pending_;  // the new lock's file until it is in place
  bool breaking_ = false;          // holds the breaker's lock
  bool broke_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  int64_t kept_at_ = 0;  // monotonic micros of the last check
};

}  // namespace tallyrn
