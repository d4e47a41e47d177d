#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallyrn {

// What a file system that keeps directory listings in memory, brought up
// to date by the kernel's change events, offers the lookups beyond the
// calls (the listing cache, listing_cache.h).
class KeptListings {
 public:
  virtual ~KeptListings() = default;
  // A mark of the regular file open as `fd` as it is now. Two equal marks
  // other than 0 prove that the file (the same one, however opened) was
  // not changed in between, by anyone; 0 gives no proof (where changes
  // raise no event).
  virtual uint64_t ChangeMark(int fd) = 0;
  // Whether a listing of `dir` costs no scan of it (it is kept in memory),
  // so that a lookup need not test a spelling first to spare one.
  virtual bool ListsFromMemory(const std::string& dir) = 0;
  // Brings the listings up to date with the directories' changes so far; a
  // lookup of names calls it once before it lists.
  virtual void Refresh() = 0;
  // ListMatchesIgnoringCase of a directory on the way to a name, where the
  // caller lists the last directory of the path with
  // ListMatchesIgnoringCase after it, which shows where the path leads:
  // the answer may come from the listing of the directory the path led to
  // at its last such look. If that last directory then turns out absent,
  // the caller looks up the path again without this.
  virtual int ListMatchesOnTheWay(const std::string& dir, const std::string& name,
                                  std::vector<std::string>* found) = 0;
  // How a wait for a change ended.
  enum class Wait { kUnwatched, kTimedOut, kChanged };
  // Waits until a change to the entries of directory `dir` is reported or
  // `timeout_ms` has passed; returns kUnwatched at once where no change to
  // `dir` is reported, so that the caller polls.
  virtual Wait WaitForChange(const std::string& dir, int timeout_ms) = 0;
};

// The seam to the file system: thin POSIX calls on real paths. Each returns
// what the call returns, or -errno when it fails. Callers check every result.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int Open(const std::string& path, int flags, mode_t mode) = 0;
  // Reads up to `n` bytes at `offset`, retrying until `n` or end of file.
  virtual ssize_t ReadAt(int fd, void* buffer, size_t n, off_t offset) = 0;
  // Writes all `n` bytes at `offset` unless a call fails.
  virtual ssize_t WriteAt(int fd, const void* buffer, size_t n, off_t offset) = 0;
  // Writes all `n` bytes where the descriptor stands (its end when opened
  // to append; a pipe or terminal as it takes them) unless a call fails.
  virtual ssize_t Write(int fd, const void* buffer, size_t n) = 0;
  virtual int Truncate(int fd, off_t length) = 0;
  virtual int Sync(int fd) = 0;
  virtual int Close(int fd) = 0;
  virtual int StatFd(int fd, struct stat* st) = 0;
  // Follows symbolic links.
  virtual int StatPath(const std::string& path, struct stat* st) = 0;
  // Does not follow a symbolic link in the last component.
  virtual int StatLink(const std::string& path, struct stat* st) = 0;
  // The type of the file system holding `path` (statfs f_type).
  virtual int FileSystemType(const std::string& path, long* type) = 0;
  virtual int Unlink(const std::string& path) = 0;
  // Makes `to` a second name of the file `from` (no symbolic link followed).
  virtual int Link(const std::string& from, const std::string& to) = 0;
  // Gives the file `from` the name `to` in one step, replacing what `to` named.
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // Gives the file `from` the name `to` in one step unless an entry named
  // `to` exists (-EEXIST): renameat2 with RENAME_NOREPLACE. -EINVAL (or
  // -ENOSYS, -EOPNOTSUPP) where the file system cannot do it.
  virtual int RenameNoReplace(const std::string& from, const std::string& to) = 0;
  // Every name in directory `dir` that equals `name` with "a" to "z" folded
  // onto "A" to "Z", in byte order; empty when there is none.
  virtual int ListMatchesIgnoringCase(const std::string& dir, const std::string& name,
                                      std::vector<std::string>* found) = 0;
  // Every name in directory `dir` but "." and "..", in no order.
  virtual int ListDirectory(const std::string& dir, std::vector<std::string>* names) = 0;
  // Change events (inotify). OpenChangeQueue opens a queue of events,
  // which Close() of its descriptor ends. Watch watches `path` (a
  // directory's entries, or a file) for `events` and returns the watch's
  // number. ReadChanges reads the queued events into `buffer` (-EAGAIN when
  // none is queued). WaitReadable waits up to `timeout_ms` for the queue
  // (or any descriptor) to become readable: 1 when it is, 0 when the time
  // passed.
  virtual int OpenChangeQueue() = 0;
  virtual int Watch(int queue, const std::string& path, uint32_t events) = 0;
  virtual int Unwatch(int queue, int watch) = 0;
  virtual ssize_t ReadChanges(int queue, void* buffer, size_t n) = 0;
  virtual int WaitReadable(int fd, int timeout_ms) = 0;
  // The listings this file system keeps in memory and the changes it
  // watches, where it does (the listing cache); none where every lookup
  // lists the directory.
  virtual KeptListings* Listings() { return nullptr; }
};

// The file system of this machine.
class RealFileSystem : public FileSystem {
 public:
  int Open(const std::string& path, int flags, mode_t mode) override;
  ssize_t ReadAt(int fd, void* buffer, size_t n, off_t offset) override;
  ssize_t WriteAt(int fd, const void* buffer, size_t n, off_t offset) override;
  ssize_t Write(int fd, const void* buffer, size_t n) override;
  int Truncate(int fd, off_t length) override;
  int Sync(int fd) override;
  int Close(int fd) override;
  int StatFd(int fd, struct stat* st) override;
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
};

// A file system that hands every call to `target`: the base of those that
// change a few calls of another (the listing cache, the tests' doubles, the
// bench's counter) and forward the rest.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}

  FileSystem& target() { return target_; }

  int Open(const std::string& path, int flags, mode_t mode) override { return target_.Open(path, flags, mode); }
  ssize_t ReadAt(int fd, void* buffer, size_t n, off_t offset) override {
    return target_.ReadAt(fd, buffer, n, offset);
  }
  ssize_t WriteAt(int fd, const void* buffer, size_t n, off_t offset) override {
    return target_.WriteAt(fd, buffer, n, offset);
  }
  ssize_t Write(int fd, const void* buffer, size_t n) override { return target_.Write(fd, buffer, n); }
  int Truncate(int fd, off_t length) override { return target_.Truncate(fd, length); }
  int Sync(int fd) override { return target_.Sync(fd); }
  int Close(int fd) override { return target_.Close(fd); }
  int StatFd(int fd, struct stat* st) override { return target_.StatFd(fd, st); }
  int StatPath(const std::string& path, struct stat* st) override { return target_.StatPath(path, st); }
  int StatLink(const std::string& path, struct stat* st) override { return target_.StatLink(path, st); }
  int FileSystemType(const std::string& path, long* type) override { return target_.FileSystemType(path, type); }
  int Unlink(const std::string& path) override { return target_.Unlink(path); }
  int Link(const std::string& from, const std::string& to) override { return target_.Link(from, to); }
  int Rename(const std::string& from, const std::string& to) override { return target_.Rename(from, to); }
  int RenameNoReplace(const std::string& from, const std::string& to) override {
    return target_.RenameNoReplace(from, to);
  }
  int ListMatchesIgnoringCase(const std::string& dir, const std::string& name,
                              std::vector<std::string>* found) override {
    return target_.ListMatchesIgnoringCase(dir, name, found);
  }
  int ListDirectory(const std::string& dir, std::vector<std::string>* names) override {
    return target_.ListDirectory(dir, names);
  }
  int OpenChangeQueue() override { return target_.OpenChangeQueue(); }
  int Watch(int queue, const std::string& path, uint32_t events) override {
    return target_.Watch(queue, path, events);
  }
  int Unwatch(int queue, int watch) override { return target_.Unwatch(queue, watch); }
  ssize_t ReadChanges(int queue, void* buffer, size_t n) override { return target_.ReadChanges(queue, buffer, n); }
  int WaitReadable(int fd, int timeout_ms) override { return target_.WaitReadable(fd, timeout_ms); }
  KeptListings* Listings() override { return target_.Listings(); }

 private:
  FileSystem& target_;
};

// Writes all of `bytes` to `fd`, at its current position, through `fs`.
// Returns 0, or the errno of the write that failed; EIO when the
// descriptor stopped taking bytes.
int WriteAll(FileSystem& fs, int fd, std::string_view bytes);

}  // namespace tallyrn
