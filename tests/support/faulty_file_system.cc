/*
 * Stands between a run and the real file system and makes chosen calls fail. An override first has
 * Numbered count and record the call; a failure by number returns there, before Hit looks at the
 * named faults, and so uses up no skip. The share's refusals come after both, and the base class
 * acts last. Failures go back as negative errno values. Open enters each descriptor's path in a
 * map that Close empties again, so that calls on a descriptor can be matched, recorded and told by
 * path.
 */
#include "support/faulty_file_system.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "platform/names.h"

namespace tallyrn::testing {

namespace {

FileSystem& TheRealFileSystem() {
  static RealFileSystem real;
  return real;
}

}  // namespace

FaultyFileSystem::FaultyFileSystem() : FileSystemWrapper(TheRealFileSystem()) {}

// Faults are tried in the order they were added, and an empty suffix matches any path. A matching
// fault that is not due yet counts down and the search goes on, so one call can count for several
// faults.
FaultyFileSystem::Fault* FaultyFileSystem::Hit(FsCall call, const std::string& path) {
  for (Fault& f : faults) {
    if (f.call != call || path.size() < f.path_suffix.size() ||
        path.compare(path.size() - f.path_suffix.size(), f.path_suffix.size(), f.path_suffix) != 0) {
      continue;
    }
    // The count goes on below zero once the fault has hit, so it hits only once. With skip 2, two
    // matching calls find 2 and 1 and pass, the third finds 0 and fails, and a fourth finds -1 and
    // passes.
    if (f.skip-- == 0) return &f;
  }
  return nullptr;
}

bool FaultyFileSystem::Numbered(FsCall call, const std::string& path, bool creates) {
  // The hook runs before the count moves, so it still sees the number of the previous call in
  // `calls`.
  if (before_each_call) before_each_call();
  ++calls;
  numbered.push_back(NumberedCall{call, path, creates});
  return fail_at > 0 && (calls == fail_at || (fail_after && calls > fail_at));
}

int64_t FaultyFileSystem::Told(const Done& done) {
  if (after_real_call) after_real_call(done);
  return done.result;
}

ssize_t FaultyFileSystem::TellWrite(int fd, const void* buffer, off_t offset, ssize_t put) {
  // The data told is the caller's whole buffer. After a short write only its first `result` bytes
  // reached the file.
  return Told(Done{.call = FsCall::kWrite, .path = PathOf(fd), .fd = fd, .offset = offset, .data = buffer, .result = put});
}

void FaultyFileSystem::CloseLeaked() {
  // Goes to the base class directly, so these closes are not numbered and cannot be failed. What a
  // failed Close left behind is still in the map, which is how it is found here.
  for (const auto& [fd, path] : paths_) FileSystemWrapper::Close(fd);
  paths_.clear();
  queues_.clear();
}

int FaultyFileSystem::StatFd(int fd, struct stat* st) {
  if (Numbered(FsCall::kStatFd, PathOf(fd))) return -fail_err;
  return FileSystemWrapper::StatFd(fd, st);
}

std::string FaultyFileSystem::PathOf(int fd) const {
  auto it = paths_.find(fd);
  return it == paths_.end() ? "" : it->second;
}

std::string FaultyFileSystem::Folded(const std::string& path) const {
  if (!share.folds_case) return path;
  const std::filesystem::path p(path);
  std::error_code ec;
  // A directory that cannot be read sets `ec` and gives an empty loop, so the path comes back as
  // it was given. Only the last part of the path is matched without regard to case.
  for (const auto& entry : std::filesystem::directory_iterator(p.parent_path(), ec)) {
    if (EqualsIgnoringCase(entry.path().filename().string(), p.filename().string())) return entry.path().string();
  }
  return path;
}

bool FaultyFileSystem::Busy(const std::string& path) {
  // Each refusal uses up one of the tries left: with busy_after_close 2, two removals after the
  // close answer EBUSY and the third goes on to the check for open descriptors.
  if (auto closed = still_busy_.find(path); closed != still_busy_.end() && closed->second > 0) {
    --closed->second;
    return true;
  }
  if (!share.busy_while_open) return false;
  for (const auto& [fd, opened_as] : paths_) {
    if (opened_as == path) return true;
  }
  return false;
}

int FaultyFileSystem::Open(const std::string& given, int flags, mode_t mode) {
  if (Numbered(FsCall::kOpen, given, (flags & O_CREAT) != 0)) return -fail_err;
  if (Fault* f = Hit(FsCall::kOpen, given)) return -f->err;
  // Faults and the numbered record see the name the caller gave; from here on the entry found on
  // disk counts, so Busy has to be asked with a folded name too.
  const std::string path = Folded(given);
  if ((flags & O_EXCL) != 0 && share.taken_create_err != 0) {
    struct stat st;
    // Asks the system directly, so this look is not numbered. lstat also finds a symbolic link
    // that leads nowhere, which an exclusive create refuses as well.
    if (::lstat(path.c_str(), &st) == 0) return -share.taken_create_err;
  }
  int fd = FileSystemWrapper::Open(path, flags, mode);
  Told(Done{.call = FsCall::kOpen, .path = path, .fd = fd, .flags = flags, .result = fd});
  if (fd >= 0) {
    paths_[fd] = path;
    opened.push_back(path);
    // Runs once the descriptor is on record, so a hook that acts on the file finds it already open
    // here.
    if ((flags & O_EXCL) != 0 && after_exclusive_create) after_exclusive_create(path);
  }
  return fd;
}

ssize_t FaultyFileSystem::ReadAt(int fd, void* buffer, size_t n, off_t offset) {
  if (Numbered(FsCall::kRead, PathOf(fd))) return -fail_err;
  if (Fault* f = Hit(FsCall::kRead, PathOf(fd))) return -f->err;
  return Told(Done{.call = FsCall::kRead, .path = PathOf(fd), .fd = fd, .offset = offset,
                   .result = FileSystemWrapper::ReadAt(fd, buffer, n, offset)});
}

namespace {

// A short write as a disk or a stop leaves one: the whole sectors of the
// file that the first half of the write reaches (none, for a write inside
// one sector).
size_t ShortLength(size_t n, off_t offset) {
  constexpr off_t kSector = 512;
  // A write of 1000 bytes at offset 100 has its half at 600, which rounds down to 512, so 412
  // bytes are put. A write of 600 bytes at 0 has its half at 300, which rounds down to 0, so none
  // are.
  const off_t end = (offset + static_cast<off_t>(n / 2)) / kSector * kSector;
  return end > offset ? static_cast<size_t>(end - offset) : 0;
}

}  // namespace

ssize_t FaultyFileSystem::WriteAt(int fd, const void* buffer, size_t n, off_t offset) {
  if (Numbered(FsCall::kWrite, PathOf(fd))) {
    // Only the call numbered exactly `fail_at` is cut short. Later ones that `fail_after` stops
    // fail outright and put nothing.
    if (!fail_short || calls != fail_at) return -fail_err;
    return TellWrite(fd, buffer, offset, FileSystemWrapper::WriteAt(fd, buffer, ShortLength(n, offset), offset));
  }
  if (Fault* f = Hit(FsCall::kWrite, PathOf(fd))) {
    if (!f->short_write) return -f->err;
    return TellWrite(fd, buffer, offset, FileSystemWrapper::WriteAt(fd, buffer, ShortLength(n, offset), offset));
  }
  return TellWrite(fd, buffer, offset, FileSystemWrapper::WriteAt(fd, buffer, n, offset));
}

ssize_t FaultyFileSystem::Write(int fd, const void* buffer, size_t n) {
  if (Numbered(FsCall::kAppend, PathOf(fd))) return -fail_err;
  if (Fault* f = Hit(FsCall::kAppend, PathOf(fd))) return -f->err;
  return FileSystemWrapper::Write(fd, buffer, n);
}

int FaultyFileSystem::Truncate(int fd, off_t length) {
  if (Numbered(FsCall::kTruncate, PathOf(fd))) return -fail_err;
  if (Fault* f = Hit(FsCall::kTruncate, PathOf(fd))) return -f->err;
  return static_cast<int>(Told(Done{.call = FsCall::kTruncate, .path = PathOf(fd), .fd = fd, .offset = length,
                                    .result = FileSystemWrapper::Truncate(fd, length)}));
}

int FaultyFileSystem::Sync(int fd) {
  if (Numbered(FsCall::kSync, PathOf(fd))) return -fail_err;
  if (Fault* f = Hit(FsCall::kSync, PathOf(fd))) return -f->err;
  // With sync_to_disk off the sync is still numbered, can still fail and is still told, with
  // result 0, so a test that follows the calls sees the same order.
  return static_cast<int>(Told(Done{.call = FsCall::kSync, .path = PathOf(fd), .fd = fd,
                                    .result = sync_to_disk ? FileSystemWrapper::Sync(fd) : 0}));
}

int FaultyFileSystem::Close(int fd) {
  // A change queue's end is a call of the watches, not of a file.
  const FsCall kind = queues_.count(fd) != 0 ? FsCall::kWatch : FsCall::kClose;
  if (Numbered(kind, PathOf(fd))) return -fail_err;  // left open, as a killed process leaves it
  queues_.erase(fd);
  // Copied before the entry is erased, since the busy count, the telling and the fault below all
  // need the path.
  std::string path = PathOf(fd);
  paths_.erase(fd);
  if (share.busy_after_close > 0) still_busy_[path] = share.busy_after_close;
  int rc = static_cast<int>(
      Told(Done{.call = FsCall::kClose, .path = path, .fd = fd, .result = FileSystemWrapper::Close(fd)}));
  // Unlike the other calls, a close is failed after it has really happened: the caller gets the
  // error, but the descriptor is gone, as Linux leaves it after a failed close. Closing it again
  // could hit a descriptor opened since.
  if (Fault* f = Hit(FsCall::kClose, path)) return -f->err;
  return rc;
}

int FaultyFileSystem::StatPath(const std::string& path, struct stat* st) {
  if (Numbered(FsCall::kStat, path)) return -fail_err;
  if (Fault* f = Hit(FsCall::kStat, path)) return -f->err;
  const int rc = FileSystemWrapper::StatPath(Folded(path), st);
  // The number comes from the name as given, so two spellings of one file get two numbers. Bit 62
  // lifts it far above the inode numbers a file system usually hands out, so it does not match
  // what StatFd tells for the same file.
  if (rc == 0 && share.numbers_names_apart) st->st_ino = std::hash<std::string>{}(path) | 1ULL << 62;
  return rc;
}

int FaultyFileSystem::StatLink(const std::string& path, struct stat* st) {
  if (Numbered(FsCall::kStatLink, path)) return -fail_err;
  if (Fault* f = Hit(FsCall::kStatLink, path)) return -f->err;
  return FileSystemWrapper::StatLink(path, st);
}

int FaultyFileSystem::FileSystemType(const std::string& path, long* type) {
  if (Numbered(FsCall::kFsType, path)) return -fail_err;
  if (Fault* f = Hit(FsCall::kFsType, path)) return -f->err;
  return FileSystemWrapper::FileSystemType(path, type);
}

int FaultyFileSystem::Unlink(const std::string& path) {
  if (Numbered(FsCall::kUnlink, path)) return -fail_err;
  if (Fault* f = Hit(FsCall::kUnlink, path)) return -f->err;
  // Asked after the faults, so a removal failed by one of them uses up none of the EBUSY answers
  // left for the file.
  if (Busy(Folded(path))) return -EBUSY;
  int rc = static_cast<int>(Told(Done{.call = FsCall::kUnlink, .path = path, .result = FileSystemWrapper::Unlink(Folded(path))}));
  if (rc == 0) removed.push_back(path);
  // A file opened under a name it was then linked from is known by the
  // link's name once the first is gone.
  if (auto link = linked_.find(path); rc == 0 && link != linked_.end()) {
    // After a link from a to b and the removal of a, a descriptor opened as a is known as b.
    // Without this, Busy would let b be removed while it is open, and faults set on b would miss
    // calls on that descriptor.
    for (auto& [fd, opened_as] : paths_) {
      if (opened_as == path) opened_as = link->second;
    }
    linked_.erase(link);
  }
  return rc;
}

int FaultyFileSystem::Link(const std::string& from, const std::string& to) {
  // Links and renames are numbered and matched by their new name, so a fault's suffix has to name
  // the target, not the source.
  if (Numbered(FsCall::kLink, to)) return -fail_err;
  if (Fault* f = Hit(FsCall::kLink, to)) return -f->err;
  if (share.refuses_links) return -EPERM;
  int rc = static_cast<int>(
      Told(Done{.call = FsCall::kLink, .path = from, .to = to, .result = FileSystemWrapper::Link(from, to)}));
  // Kept until `from` is unlinked. A second link from the same name replaces the first here.
  if (rc == 0) linked_[from] = to;
  return rc;
}

int FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  if (Numbered(FsCall::kRename, to)) return -fail_err;
  if (Fault* f = Hit(FsCall::kRename, to)) return -f->err;
  if (Busy(Folded(from))) return -EBUSY;
  // The target is folded so that the rename replaces an entry spelled in another case instead of
  // making a second one beside it.
  return static_cast<int>(
      Told(Done{.call = FsCall::kRename, .path = from, .to = to, .result = FileSystemWrapper::Rename(from, Folded(to))}));
}

int FaultyFileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  if (Numbered(FsCall::kRename, to)) return -fail_err;
  if (Fault* f = Hit(FsCall::kRename, to)) return -f->err;
  // Comes before the busy check, so a caller that falls back to another way still finds all the
  // EBUSY answers left.
  if (share.refuses_noreplace) return -EINVAL;
  if (Busy(Folded(from))) return -EBUSY;
  return static_cast<int>(Told(
      Done{.call = FsCall::kRename, .path = from, .to = to, .result = FileSystemWrapper::RenameNoReplace(from, Folded(to))}));
}

int FaultyFileSystem::ListMatchesIgnoringCase(const std::string& dir, const std::string& name,
                                              std::vector<std::string>* found) {
  // Both kinds of listing count as kList on the directory, so a fault's skip counts them together.
  if (Numbered(FsCall::kList, dir)) return -fail_err;
  if (Fault* f = Hit(FsCall::kList, dir)) return -f->err;
  return FileSystemWrapper::ListMatchesIgnoringCase(dir, name, found);
}

int FaultyFileSystem::ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  if (Numbered(FsCall::kList, dir)) return -fail_err;
  if (Fault* f = Hit(FsCall::kList, dir)) return -f->err;
  return FileSystemWrapper::ListDirectory(dir, names);
}

int FaultyFileSystem::OpenChangeQueue() {
  if (Numbered(FsCall::kWatch, "")) return -fail_err;
  if (Fault* f = Hit(FsCall::kWatch, "")) return -f->err;
  const int queue = FileSystemWrapper::OpenChangeQueue();
  if (queue >= 0) {
    // A queue has no path, but its entry lets CloseLeaked close it, and its place in `queues_`
    // makes Close number it as a watch call.
    paths_[queue] = "";
    queues_.insert(queue);
  }
  return queue;
}

int FaultyFileSystem::Watch(int queue, const std::string& path, uint32_t events) {
  if (Numbered(FsCall::kWatch, path)) return -fail_err;
  if (Fault* f = Hit(FsCall::kWatch, path)) return -f->err;
  return FileSystemWrapper::Watch(queue, path, events);
}

int FaultyFileSystem::Unwatch(int queue, int watch) {
  if (Numbered(FsCall::kWatch, "")) return -fail_err;
  return FileSystemWrapper::Unwatch(queue, watch);
}

ssize_t FaultyFileSystem::ReadChanges(int queue, void* buffer, size_t n) {
  // Reads of a queue and waits on it share one kind and an empty path, so only a fault with an
  // empty suffix hits them, and its skip counts both.
  if (Numbered(FsCall::kEvents, "")) return -fail_err;
  if (Fault* f = Hit(FsCall::kEvents, "")) return -f->err;
  return FileSystemWrapper::ReadChanges(queue, buffer, n);
}

int FaultyFileSystem::WaitReadable(int fd, int timeout_ms) {
  if (Numbered(FsCall::kEvents, "")) return -fail_err;
  if (Fault* f = Hit(FsCall::kEvents, "")) return -f->err;
  if (!instead_of_waiting) return FileSystemWrapper::WaitReadable(fd, timeout_ms);
  // A descriptor that is ready, or an error, is answered at once and no time passes. Otherwise the
  // hook gets the timeout and may itself cause the change waited for, which is why the descriptor
  // is looked at again afterwards; 0 then means the wait ran out.
  const int ready = FileSystemWrapper::WaitReadable(fd, 0);
  if (ready != 0) return ready;
  instead_of_waiting(timeout_ms);
  return FileSystemWrapper::WaitReadable(fd, 0);
}

}  // namespace tallyrn::testing
