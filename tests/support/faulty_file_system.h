#pragma once

#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace tallyrn::testing {

enum class FsCall {
  kOpen, kRead, kWrite, kTruncate, kSync, kClose, kStat, kUnlink, kList, kLink, kStatFd, kRename,
  kAppend,     // a write where the descriptor stands
  kStatLink,   // a look at a name that does not follow a symbolic link
  kFsType,     // the type of the file system holding a path
  kWatch,      // a change queue opened, a directory's watch added or ended
  kEvents,     // a change queue read or waited on
};

// The real file system (or `target`), with a chosen call failing: the
// `skip`+1-th call of kind `call` on a path ending in `path_suffix` fails
// with `err`. Also records the paths opened and removed.
class FaultyFileSystem : public FileSystemWrapper {
 public:
  FaultyFileSystem();
  explicit FaultyFileSystem(FileSystem& target) : FileSystemWrapper(target) {}

  struct Fault {
    FsCall call;
    std::string path_suffix;
    int err;
    int skip = 0;
    // A write that puts the whole sectors (512 bytes of the file) of its
    // first half and stops, as a disk that takes nothing more or a stop
    // leaves one.
    bool short_write = false;
  };
  std::vector<Fault> faults;
  // Every call on the seam counts. Call number `fail_at` (from 1) fails with
  // `fail_err`; with `fail_after`, every later call fails too, as if the
  // process had been killed there: nothing more is written, closed or
  // removed.
  int64_t calls = 0;
  int64_t fail_at = 0;
  int fail_err = EIO;
  bool fail_after = false;
  // With `fail_short`, a write numbered `fail_at` does not fail: it puts
  // the whole sectors of its first half and reports those as written (later calls still fail
  // with `fail_after`). Other kinds of call fail with `fail_err` as usual.
  bool fail_short = false;
  // Each numbered call in order: its kind, the path it names (a call on a
  // descriptor: the path that was opened; a link: its new name; a
  // listing: the directory), and for an open whether it may create.
  struct NumberedCall {
    FsCall call;
    std::string path;
    bool creates = false;
  };
  std::vector<NumberedCall> numbered;
  // Called as each numbered call begins, before it acts: to see the files
  // as every call finds them.
  std::function<void()> before_each_call;
  // False: a sync that does not fail returns without waiting for the disk.
  // Nothing in the process can tell; a power cut is not what these runs play.
  bool sync_to_disk = true;
  std::vector<std::string> opened;
  std::vector<std::string> removed;
  // Called after each successful exclusive creation (O_EXCL) with its
  // path: another program acting between a lock's creation and the look
  // that follows it.
  std::function<void(const std::string& path)> after_exclusive_create;
  // What a call that reached the real file system did, told as it returns:
  // opens, reads, writes, truncates, syncs, closes, unlinks, links and renames,
  // with their data, so that a test can follow the night's changes call by
  // call. A call that a fault or `fail_at` kept from the file system is not
  // told; a short write is, with the bytes it put.
  struct Done {
    FsCall call;
    // The open's, the unlink's, a link's or rename's first name; for a
    // call on a descriptor, the path it was opened as.
    std::string path = {};
    std::string to = {};         // a link's or rename's new name
    int fd = -1;                 // the descriptor called on; an open's: the one it returned
    int flags = 0;               // an open's
    off_t offset = 0;            // a read's or a write's; a truncate's new length
    const void* data = nullptr;  // a write's bytes
    int64_t result = 0;          // what the call returned
  };
  std::function<void(const Done& done)> after_real_call;

  // When set, a wait for a descriptor to become readable does not block:
  // it is handed the wait's timeout (to move a test's clock on by it), then
  // answers for the descriptor as it stands.
  std::function<void(int timeout_ms)> instead_of_waiting;

  // How a network share answers where a local file system would not. All
  // off: this machine's file system.
  struct Share {
    bool refuses_links = false;      // a hard link fails with EPERM (SMB)
    bool refuses_noreplace = false;  // an exclusive rename fails with EINVAL (FUSE, SMB)
    // Not 0: an exclusive create of a name that is there fails with this
    // (EPERM as sshfs, EIO as smbnetfs) rather than EEXIST.
    int taken_create_err = 0;
    // Names that differ in case only are one name: an open, a look or an
    // exclusive create finds an entry of another spelling, and a create
    // makes none beside it.
    bool folds_case = false;
    // A file open here cannot be removed or renamed (EBUSY), as SMB keeps
    // files open without letting them be deleted.
    bool busy_while_open = false;
    // Not 0: so many removals or renames of a file after its close answer
    // EBUSY, as smbnetfs lets go of a closed file on the server a moment
    // later.
    int busy_after_close = 0;
    // A look at a name tells an inode number of that name's own, never the
    // one an open descriptor tells, as sshfs, which has none to give.
    bool numbers_names_apart = false;
  };
  Share share;

  void FailOn(FsCall call, std::string path_suffix, int err, int skip = 0) {
    faults.push_back(Fault{call, std::move(path_suffix), err, skip, false});
  }
  void ShortWriteOn(std::string path_suffix, int skip = 0) {
    faults.push_back(Fault{FsCall::kWrite, std::move(path_suffix), 0, skip, true});
  }

  // Really closes what the run left open (after a failure or a "kill").
  void CloseLeaked();

  int Open(const std::string& path, int flags, mode_t mode) override;
  int StatFd(int fd, struct stat* st) override;
  ssize_t ReadAt(int fd, void* buffer, size_t n, off_t offset) override;
  ssize_t WriteAt(int fd, const void* buffer, size_t n, off_t offset) override;
  ssize_t Write(int fd, const void* buffer, size_t n) override;
  int Truncate(int fd, off_t length) override;
  int Sync(int fd) override;
  int Close(int fd) override;
  int StatPath(const std::string& path, struct stat* st) override;
  int StatLink(const std::string& path, struct stat* st) override;
  int FileSystemType(const std::string& path, long* type) override;
  int Unlink(const std::string& path) override;
  int Link(const std::string& from, const std::string& to) override;
  int Rename(const std::string& from, const std::string& to) override;
  int RenameNoReplace(const std::string& from, const std::string& to) override;
  int ListMatchesIgnoringCase(const std::string& dir, const std::string& name,
                              std::vector<std::string>* found) override;
  int ListDirectory(const std::string& dir, std::vector<std::string>* names) override;
  int OpenChangeQueue() override;
  int Watch(int queue, const std::string& path, uint32_t events) override;
  int Unwatch(int queue, int watch) override;
  ssize_t ReadChanges(int queue, void* buffer, size_t n) override;
  int WaitReadable(int fd, int timeout_ms) override;

 private:
  // The fault that hits this call, if any.
  Fault* Hit(FsCall call, const std::string& path);
  // Counts and records the call; true when the numbered fault hits it.
  bool Numbered(FsCall call, const std::string& path, bool creates = false);
  std::string PathOf(int fd) const;
  // With share.folds_case: the entry beside `path` whose name differs from
  // its last part in case only, if any; `path` itself otherwise.
  std::string Folded(const std::string& path) const;
  // Whether a removal or rename of `path` answers EBUSY: with
  // share.busy_while_open, while a descriptor of it is open; with
  // share.busy_after_close, for that many tries after its close.
  bool Busy(const std::string& path);
  // Tells `after_real_call` of `done`; returns its result.
  int64_t Told(const Done& done);
  // Tells of a write that put `put` bytes (or failed); returns `put`.
  ssize_t TellWrite(int fd, const void* buffer, off_t offset, ssize_t put);

  std::map<int, std::string> paths_;
  std::set<int> queues_;  // the change queues among the descriptors
  std::map<std::string, int> still_busy_;  // closed files, and the EBUSY answers left for each
  std::map<std::string, std::string> linked_;  // a linked file's first name, its new one
};

}  // namespace tallyrn::testing
