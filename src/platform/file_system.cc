/*
 * Wraps POSIX and Linux calls so that a failure comes back as a negative errno in the result, and
 * callers need not read errno. Positioned and sequential transfers share one loop that carries on
 * after partial moves and interruptions. Change events start with the descriptor from
 * OpenChangeQueue, which Watch, Unwatch and ReadChanges then take. WriteAll works through the
 * FileSystem interface instead, and flips the sign: its errors are positive.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/names.h"

namespace tallyrn {
int RealFileSystem::Open(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    // O_CLOEXEC is added whatever the caller passes, so the descriptor does not leak into a
    // program this process executes.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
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
