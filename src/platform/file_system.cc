#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/names.h"

namespace tallyrn {
namespace {

int OpenOnce(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

// Gives the file that `fd` has just created at `path` the owner and group
// of its directory; returns `fd`, or -errno (with `fd` closed). A file
// system that keeps owners of its own (a FUSE or network share) refuses
// the change, and the file keeps the owner it gives.
int GiveToDirectoryOwner(int fd, const std::string& path) {
  struct stat dir, file;
  int rc = ::stat(DirectoryOf(path).c_str(), &dir) == 0 && ::fstat(fd, &file) == 0 ? 0 : -errno;
  if (rc == 0 && (file.st_uid != dir.st_uid || file.st_gid != dir.st_gid) &&
      ::fchown(fd, dir.st_uid, dir.st_gid) != 0 && errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) {
    rc = -errno;
  }
  if (rc == 0) return fd;
  ::close(fd);
  return rc;
}

}  // namespace

int RealFileSystem::Open(const std::string& path, int flags, mode_t mode) {
  if ((flags & O_CREAT) == 0 || ::geteuid() != 0) return OpenOnce(path, flags, mode);
  // A run as root (by hand, in a module of the user the host game runs as)
  // would leave the files it creates root's: the host game could no longer
  // write them, nor the next night replace them. So it learns whether the
  // open creates the file, by the create alone first, and gives a new file
  // to its directory's owner, as a run of that user would have made it.
  for (int tries = 0; tries < 2; ++tries) {
    const int fd = OpenOnce(path, flags | O_EXCL, mode);
    if (fd >= 0) return GiveToDirectoryOwner(fd, path);
    // A share may answer the create of a name that is there with EPERM
    // (sshfs) or EIO (smbnetfs) rather than EEXIST.
    if ((flags & O_EXCL) != 0 || (fd != -EEXIST && fd != -EPERM && fd != -EIO)) return fd;
    const int existing = OpenOnce(path, flags & ~O_CREAT, mode);
    if (existing != -ENOENT) return existing;
    if (fd != -EEXIST) return fd;  // nothing is there: the create's own error
  }
  // Removed as often as it was made, or a symbolic link to a name that is
  // not there: opened as asked.
  return OpenOnce(path, flags, mode);
}

namespace {

// Repeats `move(done)`, which moves bytes from `done` on, until `n` bytes
// are moved, it moves none (the end of a file), or it fails with more than
// an interruption: the bytes moved, or -errno.
template <typename Move>
ssize_t MoveAll(size_t n, Move move) {
  size_t done = 0;
  while (done < n) {
    const ssize_t moved = move(done);
    if (moved < 0) {
      if (errno == EINTR) continue;
      // An error hides earlier progress: if 4096 of 10000 bytes are written and the next call
      // fails with ENOSPC, the result is -ENOSPC, though those 4096 bytes are already in the file.
      return -errno;
    }
    if (moved == 0) break;
    done += static_cast<size_t>(moved);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t RealFileSystem::ReadAt(int fd, void* buffer, size_t n, off_t offset) {
  // pread leaves the descriptor's own position alone, so these reads do not shift where a later
  // Write lands.
  return MoveAll(n, [&](size_t done) { return ::pread(fd, static_cast<char*>(buffer) + done, n - done, offset + done); });
}

ssize_t RealFileSystem::WriteAt(int fd, const void* buffer, size_t n, off_t offset) {
  return MoveAll(n, [&](size_t done) {
    return ::pwrite(fd, static_cast<const char*>(buffer) + done, n - done, offset + done);
  });
}

ssize_t RealFileSystem::Write(int fd, const void* buffer, size_t n) {
  return MoveAll(n, [&](size_t done) { return ::write(fd, static_cast<const char*>(buffer) + done, n - done); });
}

int RealFileSystem::Truncate(int fd, off_t length) {
  int rc;
  do {
    rc = ::ftruncate(fd, length);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 ? -errno : 0;
}

int RealFileSystem::Sync(int fd) { return ::fsync(fd) < 0 ? -errno : 0; }

int RealFileSystem::Close(int fd) {
  // Linux releases the descriptor even when close reports EINTR.
  return ::close(fd) < 0 && errno != EINTR ? -errno : 0;
}

int RealFileSystem::StatFd(int fd, struct stat* st) { return ::fstat(fd, st) < 0 ? -errno : 0; }

int RealFileSystem::StatPath(const std::string& path, struct stat* st) {
  return ::stat(path.c_str(), st) < 0 ? -errno : 0;
}

int RealFileSystem::StatLink(const std::string& path, struct stat* st) {
  return ::lstat(path.c_str(), st) < 0 ? -errno : 0;
}

int RealFileSystem::FileSystemType(const std::string& path, long* type) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) < 0) return -errno;
  *type = static_cast<long>(fs.f_type);
  return 0;
}

int RealFileSystem::Unlink(const std::string& path) {
  return ::unlink(path.c_str()) < 0 ? -errno : 0;
}

int RealFileSystem::Link(const std::string& from, const std::string& to) {
  return ::link(from.c_str(), to.c_str()) < 0 ? -errno : 0;
}

int RealFileSystem::Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) < 0 ? -errno : 0;
}

int RealFileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) < 0 ? -errno : 0;
}

int RealFileSystem::ListMatchesIgnoringCase(const std::string& dir, const std::string& name,
                                            std::vector<std::string>* found) {
  found->clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -errno;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // zeroed before each call.
  errno = 0;
  // Compared in place: a host directory may hold thousands of mail files.
  while (dirent* entry = ::readdir(d)) {
    if (EqualsIgnoringCase(entry->d_name, name)) found->push_back(entry->d_name);
    errno = 0;
  }
  // Saved at once, since closedir may overwrite errno. After a failed scan the names found so far
  // stay in `found`.
  int err = errno;
  ::closedir(d);
  // readdir promises no order; sorting by bytes puts "MAIL" before "mail" on each run.
  std::sort(found->begin(), found->end());
  return err != 0 ? -err : 0;
}

int RealFileSystem::ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -errno;
  errno = 0;
  while (dirent* entry = ::readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  return err != 0 ? -err : 0;
}

int RealFileSystem::OpenChangeQueue() {
  // With IN_NONBLOCK an empty queue makes ReadChanges return -EAGAIN instead of blocking; waiting
  // is left to WaitReadable.
  const int queue = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  return queue < 0 ? -errno : queue;
}

int RealFileSystem::Watch(int queue, const std::string& path, uint32_t events) {
  // Watching the same file or directory again yields the same watch number, and the new events
  // replace the old ones unless IN_MASK_ADD is given.
  const int watch = ::inotify_add_watch(queue, path.c_str(), events);
  return watch < 0 ? -errno : watch;
}

int RealFileSystem::Unwatch(int queue, int watch) { return ::inotify_rm_watch(queue, watch) < 0 ? -errno : 0; }

ssize_t RealFileSystem::ReadChanges(int queue, void* buffer, size_t n) {
  ssize_t got;
  do {
    // One successful read is enough. MoveAll would read on until the buffer was full, meet EAGAIN
    // on the drained queue and lose the events already fetched.
    got = ::read(queue, buffer, n);
  } while (got < 0 && errno == EINTR);
  return got < 0 ? -errno : got;
}

int RealFileSystem::WaitReadable(int fd, int timeout_ms) {
  struct pollfd readable {fd, POLLIN, 0};
  // An interrupted wait returns -EINTR and is not restarted, as a restart would begin the full
  // timeout again. poll also reports errors and hang-ups unasked, so 1 can mean those too.
  const int ready = ::poll(&readable, 1, timeout_ms);
  return ready < 0 ? -errno : ready;
}

int WriteAll(FileSystem& fs, int fd, std::string_view bytes) {
  const ssize_t put = fs.Write(fd, bytes.data(), bytes.size());
  if (put < 0) return static_cast<int>(-put);
  // Write stops at a call that moves nothing: the output takes no more.
  return static_cast<size_t>(put) == bytes.size() ? 0 : EIO;
}

}  // namespace tallyrn
