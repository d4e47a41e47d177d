#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tallyrn {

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
  virtual int Truncate(int fd, off_t length) = 0;
  virtual int Sync(int fd) = 0;
  virtual int Close(int fd) = 0;
  virtual int StatFd(int fd, struct stat* st) = 0;
  // Follows symbolic links.
  virtual int StatPath(const std::string& path, struct stat* st) = 0;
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
  // Whether a listing of `dir` costs no scan of it (it is kept in memory),
  // so that a lookup need not test a spelling first to spare one.
  virtual bool ListsFromMemory(const std::string& /*dir*/) { return false; }
  // Brings listings kept in memory up to date with the directories' changes
  // so far; a lookup of names calls it once before it lists.
  virtual void Refresh() {}
  // How a wait for a change ended.
  enum class Wait { kUnwatched, kTimedOut, kChanged };
  // Waits until a change to the entries of directory `dir` is reported or
  // `timeout_ms` has passed; returns kUnwatched at once where this file
  // system reports no changes to `dir`, so that the caller polls.
  virtual Wait WaitForChange(const std::string& /*dir*/, int /*timeout_ms*/) { return Wait::kUnwatched; }
};

// The file system of this machine.
class RealFileSystem : public FileSystem {
 public:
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
  int Rename(const std::string& from, const std::string& to) override;
  int RenameNoReplace(const std::string& from, const std::string& to) override;
  int ListMatchesIgnoringCase(const std::string& dir, const std::string& name,
                              std::vector<std::string>* found) override;
  int ListDirectory(const std::string& dir, std::vector<std::string>* names) override;
};

}  // namespace tallyrn
