#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file_system.h"

namespace tallyrn::bench {

// The kinds of call on the file-system seam.
enum FsKind {
  kOpen, kRead, kWrite, kTruncate, kSync, kClose, kStatFd, kStatPath, kUnlink, kLink, kList, kListAll,
  kRename, kFsType, kWatch, kEvents, kFsKinds
};

// The name of a kind, for the tables ("open", "list", ...).
const char* FsKindName(int kind);

// The files a sync is of, told by their names.
enum SyncKind {
  kSyncJournal, kSyncStamp, kSyncRunLock, kSyncRoster, kSyncLedger, kSyncMail, kSyncHost, kSyncTemporary,
  kSyncDirectory, kSyncOther, kSyncKinds
};
const char* SyncKindName(int kind);

// What went through the seam: calls and the time spent in them by kind, the
// bytes the reads and writes moved, and the directory entries that readdir
// returned (counted only while a DirectoryReadCount is alive).
struct FsTally {
  int64_t calls[kFsKinds] = {};
  int64_t nanos[kFsKinds] = {};
  int64_t bytes_read = 0;
  int64_t bytes_written = 0;
  int64_t dir_entries = 0;
  int64_t dir_name_bytes = 0;
  // The reads and writes of the watched file (the host player file) among
  // them, and the bytes it read: the part that grows with the host game.
  int64_t watched_calls = 0;
  int64_t watched_bytes_read = 0;
  int64_t syncs_of[kSyncKinds] = {};

  int64_t AllCalls() const;
};

// The real file system, every call counted and timed into `tally` (a
// write where the descriptor stands and a look at a link count as a write
// and a stat).
class CountingFileSystem : public FileSystemWrapper {
 public:
  CountingFileSystem() : FileSystemWrapper(real_) {}

  FsTally tally;
  // The path whose reads and writes are counted apart as well.
  std::string watched_path;

  int Open(const std::string& path, int flags, mode_t mode) override;
  ssize_t ReadAt(int fd, void* buffer, size_t n, off_t offset) override;
  ssize_t WriteAt(int fd, const void* buffer, size_t n, off_t offset) override;
  int Truncate(int fd, off_t length) override;
  int Sync(int fd) override;
  int Close(int fd) override;
  int StatFd(int fd, struct stat* st) override;
  int StatPath(const std::string& path, struct stat* st) override;
  int Unlink(const std::string& path) override;
  int Link(const std::string& from, const std::string& to) override;
  int ListMatchesIgnoringCase(const std::string& dir, const std::string& name,
                              std::vector<std::string>* found) override;
  int ListDirectory(const std::string& dir, std::vector<std::string>* names) override;
  ssize_t Write(int fd, const void* buffer, size_t n) override;
  int StatLink(const std::string& path, struct stat* st) override;
  int FileSystemType(const std::string& path, long* type) override;
  int Rename(const std::string& from, const std::string& to) override;
  int OpenChangeQueue() override;
  int Watch(int queue, const std::string& path, uint32_t events) override;
  int Unwatch(int queue, int watch) override;
  ssize_t ReadChanges(int queue, void* buffer, size_t n) override;
  int WaitReadable(int fd, int timeout_ms) override;

 private:
  // Has no state: the base may hold it before it is made.
  RealFileSystem real_;
  std::set<int> watched_fds_;
  std::map<int, SyncKind> sync_kind_of_;  // each open descriptor's
};

// While alive, every entry that readdir returns in this process is added to
// `tally` (its dir_entries and dir_name_bytes). The count sits under the
// seam, so it shows what the listing really reads, however it is written.
class DirectoryReadCount {
 public:
  explicit DirectoryReadCount(FsTally& tally);
  ~DirectoryReadCount();
  DirectoryReadCount(const DirectoryReadCount&) = delete;
  DirectoryReadCount& operator=(const DirectoryReadCount&) = delete;
};

// The real clock except that waits do not sleep: they are only added up.
// The monotonic time stays real, so a lock wait still sees time pass.
class NoWaitClock : public RealClock {
 public:
  // The wait that ends each roster record (the pass's pause).
  static constexpr int kRecordEndWaitMs = 400;
  int64_t waited_ms = 0;  // the waits asked for, whole
  // The time spent on work within waits (WaitMsSince), which a real night
  // does not sleep.
  int64_t worked_in_waits_us = 0;
  int64_t waits = 0;
  int64_t first_wait_micros = -1;  // the monotonic time of the first wait (the first record's)
  // With `tally`, its calls so far at the wait that ends each roster record,
  // so that they can be told apart by shop.
  const FsTally* tally = nullptr;
  std::vector<int64_t> calls_at_record_end;
  void WaitMs(int milliseconds) override {
    if (waits == 0) first_wait_micros = MonotonicMicros();
    if (tally != nullptr && milliseconds == kRecordEndWaitMs) calls_at_record_end.push_back(tally->AllCalls());
    waited_ms += milliseconds;
    ++waits;
  }
  // The time of each roster record but the first outside the waits: from
  // the end of the record before it to the end of its own.
  std::vector<int64_t> own_us_by_record;
  void WaitMsSince(int milliseconds, int64_t since_micros) override {
    const int64_t now = MonotonicMicros();
    const int64_t worked = std::min<int64_t>(now - since_micros, int64_t{milliseconds} * 1000);
    worked_in_waits_us += worked;
    if (milliseconds == kRecordEndWaitMs) {
      if (last_record_end_us_ >= 0) own_us_by_record.push_back(now - last_record_end_us_ - worked);
      last_record_end_us_ = now;
    }
    WaitMs(milliseconds);
  }

 private:
  int64_t last_record_end_us_ = -1;
};

}  // namespace tallyrn::bench
