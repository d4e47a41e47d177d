#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_names.h"
#include "hostgame/locks.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "run/run_record.h"

namespace tallyrn {


// The exit code of a start refused because another run of the module is
// under way, and of a run that finds its lock taken over: a scheduler
// should start it again later (sysexits' EX_TEMPFAIL).
inline constexpr int kExitRunning = 75;

// A lock whose holder has not refreshed it for this long, as a start
// observes it, is taken to be left by a run that can no longer go on (on
// this machine, a holder that is gone tells at once). The holder refreshes
// it every kRunLockRefreshSeconds, and proves that it still holds it before
// a change whenever its last proof is kRunLockProofSeconds old.
inline constexpr int64_t kRunLockStaleSeconds = 120;
inline constexpr int64_t kRunLockRefreshSeconds = 10;
inline constexpr int64_t kRunLockProofSeconds = 2;
// Where no step gives a name exclusively between nodes (an SMB share), a
// start that has written its lock waits this long, longer than such a share
// takes to show one node's write to another, and reads it back: the lock
// that then stands is the one that holds.
inline constexpr int kRunLockClaimSettleMs = 2000;
// The lock file's size, from its creation on: each write of its text goes
// over the whole file in place, blanks after the text, so that a power cut
// never leaves it longer than a text that reached the disk (zeros where
// none did). The holder's line, which alone tells who holds it, is far
// shorter than the first sector, which a disk writes whole; a held lock
// file's line that a cut tore ends the list.
inline constexpr size_t kRunLockFileBytes = 4096;

// A lock file of the shared files that the run holds, as it was created.
struct HeldLockFile {
  std::string name;  // its system name
  uint64_t inode = 0;
  int64_t modified_ns = 0;  // its change time, in nanoseconds since the epoch
  friend bool operator==(const HeldLockFile&, const HeldLockFile&) = default;
};

// What the lock file says: the process that holds it, when its run began,
// the run's own token, how often and when (on the holder's boot clock) it
// was last refreshed, and the lock files of the shared files it has taken
// this night, the latest of each name (held now, or released in a removal a
// power cut may lose). A line
// "tallyrn-run pid=N start=N host=HEX boot=HEX since=N pidns=N timens=N
// token=HEX refresh=N at=N machine=HEX", then a line
// "held inode=N modified=N name=HEX" for each, then blanks to the file's
// fixed size. A lock of an earlier version lacks the words from
// pidns= on.
struct RunLockHolder {
  ProcessId process;
  int64_t since = 0;  // seconds since the epoch
  std::vector<HeldLockFile> held;
  bool ended = false;  // its run has stopped, leaving the lock files it held (" ended=1")
  std::string token{};        // drawn by the run when it takes the lock; names it alone
  uint64_t refresh = 0;       // how many times it has been refreshed
  int64_t refreshed_us = 0;   // its boot clock at the last refresh (0: unknown)
  friend bool operator==(const RunLockHolder&, const RunLockHolder&) = default;
};

// Where a run also writes each lock file it takes, ahead of the change
// that the lock guards (its journal).
class HeldLockLog {
 public:
  virtual ~HeldLockLog() = default;
  virtual void LockTaken(const HeldLockFile& held) = 0;
};

std::string RunLockText(const RunLockHolder& holder);
// The holder a lock file's text names; none for text in another form (a
// lock still being written, say).
std::optional<RunLockHolder> ParseRunLock(std::string_view text);

enum class RunLockState {
  kHeld,        // another run holds it
  kStopped,     // another run holds it, but its process is stopped
  kHolderGone,  // its run has ended, or its process on this machine has
  kStale,       // not refreshed for longer than kRunLockStaleSeconds
  kUnsure,      // this machine cannot tell: a start watches its refreshes
};

// How a lock stands, and how long ago its holder last refreshed it where
// this machine can tell (the same boot and time namespace: one boot clock).
struct RunLockJudgement {
  RunLockState state = RunLockState::kUnsure;
  int64_t age_us = -1;      // -1: unknown
  char process_state = 0;   // the holder's state letter where this machine read it
};

// How a lock with `holder` (none: unreadable text) stands for process
// `self` whose boot clock reads `now_us`. Its process is asked after only
// where this machine can see it (Processes::CanSee); a zombie is gone, a
// stopped one named as such. Elsewhere its refreshes' age tells, where the
// boot clock is shared, and otherwise nothing does (kUnsure).
RunLockJudgement JudgeRunLock(const std::optional<RunLockHolder>& holder, const ProcessId& self, int64_t now_us,
                              Processes& processes);

// One run of a module at a time, on one machine or across the nodes that
// share its directory: a run holds the module's run lock (kRunLockName), a
// file of its own that it creates exclusively (the one test that holds
// wherever the host game's lock files hold, network and FUSE file systems
// included; where no step is exclusive between nodes, a claim read back
// after the share has settled) and keeps from its start to its end. The
// run never keeps the file open between its writes: a share that keeps an
// open file from being removed (SMB) would keep its lock from a takeover.
//
// The run lock of one run; it tells in its file which lock files of the
// shared files the run holds, so that the run that takes over from a run
// proven gone removes them (those still there as the stopped run created
// them), and records each stale one the run breaks (a `lock_broken` event).
class RunLock : public LockWitness {
 public:
  RunLock(RunContext& ctx, Processes& processes) : ctx_(ctx), processes_(processes) {}
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Takes the lock before the run reads any file of its night. A lock whose
  // holder is gone, or whose refreshes have stopped for kRunLockStaleSeconds,
  // is broken (a `lock_broken` event); where this machine cannot tell, the
  // start watches the lock's refreshes for up to that long. When another run
  // holds it, the start is refused (kExitRunning, a `refused` event) with
  // nothing read or changed. Without a DATA directory there is nothing to
  // guard: the run goes on to its own stop for that.
  void Take();
  // The run calls this before each change of the night. Whenever its last
  // proof is kRunLockProofSeconds old it looks, by the lock's name, whether
  // the lock standing there is still this run's, and every
  // kRunLockRefreshSeconds it refreshes it. A run whose lock was taken over
  // (it was held up for long, or the lock was removed) stops here
  // (kExitRunning, `lock_lost`) before it changes anything more.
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
  // Whether Take broke the lock of a run proven gone (its temporary files
  // may be left too).
  bool BrokeALock() const { return broke_; }
  // The token of the run whose lock Take broke as gone ("" when none).
  const std::string& GoneHolderToken() const { return gone_token_; }
  // This run's token.
  const std::string& token() const { return holder_.token; }
  // Tells `log` of each lock file taken from now on.
  void LogTakenLocksTo(HeldLockLog* log) { log_ = log; }
  // Removes those of `held`, lock files of a run proven gone, that are
  // still there as that run created them.
  void RemoveLockFilesOfAGoneRun(const std::vector<HeldLockFile>& held);

  void Taken(const std::string& name, const std::string& path, const struct stat& st) override;
  void Released(const std::string& path) override;
  bool HoldsAny() const override { return !held_paths_.empty(); }
  void Broken(const std::string& path, int64_t waited_micros) override;
  void BeforeChange() override { KeepHeld(); }

 private:
  struct Found {
    bool present = false;
    std::string text;
  };
  // How a try to take the lock ended.
  enum class Claim { kTaken, kTakenByAnother, kNoDirectory };
  Claim CreateWhole();
  // The same where the file system has no step that gives a name
  // exclusively.
  Claim CreateInPlace();
  // Whether the lock this run wrote still stands once the share has had
  // time to show the write of any start that raced it.
  bool ClaimSettles();
  struct OwnFile {
    std::string name;  // its system name
    std::string path;
  };
  // A name beside the lock that only this run uses.
  OwnFile OwnName(const char* what) const;
  // Removes what stopped runs left beside the lock (see CreateWhole).
  void RemoveLeftovers();
  // Whether the run that left the file at `path`, whose own name ends in
  // `suffix`, is gone.
  bool LeftoverGone(std::string_view suffix, const std::string& path);
  Found ReadLock();
  // What a start does with the lock it found held: refuse, break it (after
  // a watch where this machine cannot judge it), or look again.
  enum class Next { kTryAgain, kBreak };
  Next Judge(const Found& found, RunLockJudgement* judged);
  // Watches a lock this machine cannot judge for up to kRunLockStaleSeconds
  // of its own boot clock: refused when it is refreshed meanwhile, kBreak
  // (`judged` stale for the time watched) when it stays as it is, kTryAgain
  // when another lock stands or none.
  Next Watch(const Found& found, RunLockJudgement* judged);
  // Breaks the lock judged in `found`. It is called only under the
  // breaker's lock, a file beside the lock that one start at a time creates.
  // True when it left the lock this run's (taken over in place).
  bool Break(const Found& found, const RunLockJudgement& judged);
  // Gives a new holder's lock, moved aside by a break at `aside`, its name
  // back, unless a third run has taken the name.
  void PutBack(const std::string& aside);
  // Where the share refuses to move an open lock aside, this run's text
  // goes over it, and the claim must settle.
  bool TakeOverInPlace(const Found& found, const RunLockJudgement& judged);
  // Records the break of the lock judged in `found`, and removes the lock
  // files of a holder proven gone.
  void RecordBreak(const Found& found, const RunLockJudgement& judged);
  // False when another start held the breaker's lock all the while.
  bool TakeBreakerLock();
  void ReleaseBreakerLock();
  [[noreturn]] void Refuse(const Found& found, const RunLockJudgement& judged);

  // What ProveAndWrite writes into the lock once it is proven this run's.
  enum class LockWrite {
    kNothing,
    kText,     // the holder's text as it stands (its list of lock files, or ended)
    kRefresh,  // the same, refreshed: the count raised, the time now
  };
  // Opens the lock by its name and looks whether it is still this run's;
  // when it is, writes `what`. Returns whether it is ours. `checked`: a
  // failed call stops the run; otherwise it counts as not ours.
  bool ProveAndWrite(LockWrite what, bool checked);
  [[noreturn]] void Lost();
  // The holder's text, blanks after it to kRunLockFileBytes.
  std::string PaddedText() const;
  // The file a start that breaks the lock holds meanwhile.
  OwnFile BreakerFile() const;

  RunContext& ctx_;
  Processes& processes_;
  std::string path_;
  RunLockHolder holder_;
  std::vector<std::string> held_paths_;  // the lock files it holds now
  bool holding_ = false;                 // the lock stands under its name as this run's
  bool dirty_ = false;                   // the list of held lock files is newer than the file's
  std::optional<OpenFile> pending_;      // the new lock's own file until it is in place
  bool lost_ = false;                    // a look while taking a lock file found the lock not ours
  bool breaking_ = false;                // holds the breaker's lock
  bool broke_ = false;
  std::string gone_token_;      // of the run whose lock was broken as gone
  HeldLockLog* log_ = nullptr;  // told of each lock file taken
  int64_t proved_at_ = 0;     // boot clock micros of the last proof
  int64_t refreshed_at_ = 0;  // boot clock micros of the last refresh
};

}  // namespace tallyrn
