/*
 * Counts and times file-system calls for the benchmark without changing what they do. The
 * overrides of CountingFileSystem hand each call to the wrapped file system through Timed, which
 * adds to the tally by kind. Open also remembers which descriptors are the watched file's and what
 * sort of file each one is, for the reads, writes and syncs that later come with a descriptor
 * alone. Directory entries are counted lower down, in readdir and readdir64, which this program
 * defines in front of the C library's and which reach the tally through one global pointer that
 * DirectoryReadCount sets and clears.
 */
#include "counting_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <dlfcn.h>
#include <time.h>

#include <cctype>
#include <cstring>

namespace tallyrn::bench {
namespace {

// Null while no count is on. There is one pointer for the process, so counts must not overlap: the
// end of either would stop both.
FsTally* g_directory_reads = nullptr;

int64_t NowNanos() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

template <typename Call>
auto Timed(FsTally& tally, FsKind kind, Call call) {
  const int64_t start = NowNanos();
  auto result = call();
  // Added once the call is back, so a call that fails counts like the rest and one still running
  // does not yet show.
  tally.nanos[kind] += NowNanos() - start;
  ++tally.calls[kind];
  return result;
}

template <typename Entry>
Entry* Counted(Entry* entry) {
  // Null is the end of the directory or an error, not an entry. The names "." and ".." count when
  // readdir returns them.
  if (entry != nullptr && g_directory_reads != nullptr) {
    ++g_directory_reads->dir_entries;
    g_directory_reads->dir_name_bytes += static_cast<int64_t>(std::strlen(entry->d_name));
  }
  return entry;
}

}  // namespace

const char* FsKindName(int kind) {
  // In the order of FsKind, which is the index; a kind added there needs its name at the same
  // place here.
  static const char* const kNames[kFsKinds] = {"open",  "read",      "write",  "truncate", "sync", "close",
                                               "fstat", "stat path", "unlink", "link",     "list matches",
                                               "list directory", "rename", "statfs", "watch", "event queue"};
  return kNames[kind];
}

const char* SyncKindName(int kind) {
  static const char* const kNames[kSyncKinds] = {"journal", "LASTTIME.DAT", "run lock", "roster", "ledger",
                                                 "mail",    "host file",    "temporary", "directory", "other"};
  return kNames[kind];
}

namespace {

SyncKind SyncKindOf(const std::string& path, int flags) {
  if ((flags & O_DIRECTORY) != 0) return kSyncDirectory;
  // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole path is the name.
  std::string name = path.substr(path.find_last_of('/') + 1);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string dir = path.substr(0, path.find_last_of('/'));
  // PLAYER.DAT is the name of two files: below a directory ending in DATA it is the roster,
  // elsewhere the host file, so x/HOST/player.dat gives kSyncHost. The directory is compared as it
  // stands, while the name has been put in upper case.
  const bool in_data = dir.size() >= 4 && dir.compare(dir.size() - 4, 4, "DATA") == 0;
  if (name == "TALLYRN.JNL") return kSyncJournal;
  if (name == "LASTTIME.DAT") return kSyncStamp;
  if (name.rfind("TALLYRN.RUN", 0) == 0) return kSyncRunLock;
  if (name == "PLAYER.DAT") return in_data ? kSyncRoster : kSyncHost;
  if (name == "MINUS.DAT") return kSyncLedger;
  if (name.rfind("MAIL", 0) == 0) return kSyncMail;
  if (name == "TEMP.IGM" || name == "$$SHOP$$.TMP") return kSyncTemporary;
  return kSyncOther;
}

}  // namespace

int64_t FsTally::AllCalls() const {
  int64_t all = 0;
  for (int64_t n : calls) all += n;
  return all;
}

int CountingFileSystem::Open(const std::string& path, int flags, mode_t mode) {
  const int fd = Timed(tally, kOpen, [&] { return FileSystemWrapper::Open(path, flags, mode); });
  // The path must equal watched_path letter for letter. A failed open leaves no descriptor to
  // remember.
  if (fd >= 0 && path == watched_path) watched_fds_.insert(fd);
  if (fd >= 0) sync_kind_of_[fd] = SyncKindOf(path, flags);
  return fd;
}

ssize_t CountingFileSystem::ReadAt(int fd, void* buffer, size_t n, off_t offset) {
  ssize_t got = Timed(tally, kRead, [&] { return FileSystemWrapper::ReadAt(fd, buffer, n, offset); });
  if (got > 0) tally.bytes_read += got;
  if (watched_fds_.count(fd) != 0) {
    ++tally.watched_calls;
    if (got > 0) tally.watched_bytes_read += got;
  }
  return got;
}

ssize_t CountingFileSystem::WriteAt(int fd, const void* buffer, size_t n, off_t offset) {
  ssize_t put = Timed(tally, kWrite, [&] { return FileSystemWrapper::WriteAt(fd, buffer, n, offset); });
  if (put > 0) tally.bytes_written += put;
  // A set holds a descriptor once at most, so this adds 0 or 1.
  tally.watched_calls += watched_fds_.count(fd);
  return put;
}

int CountingFileSystem::Truncate(int fd, off_t length) {
  return Timed(tally, kTruncate, [&] { return FileSystemWrapper::Truncate(fd, length); });
}

int CountingFileSystem::Sync(int fd) {
  auto kind = sync_kind_of_.find(fd);
  // A descriptor that did not come from Open has no entry and goes under kSyncOther.
  ++tally.syncs_of[kind == sync_kind_of_.end() ? kSyncOther : kind->second];
  return Timed(tally, kSync, [&] { return FileSystemWrapper::Sync(fd); });
}

int CountingFileSystem::Close(int fd) {
  // Forgotten before the close, since the system hands the number out again and the next file must
  // not inherit the entries.
  watched_fds_.erase(fd);
  sync_kind_of_.erase(fd);
  return Timed(tally, kClose, [&] { return FileSystemWrapper::Close(fd); });
}

int CountingFileSystem::StatFd(int fd, struct stat* st) {
  return Timed(tally, kStatFd, [&] { return FileSystemWrapper::StatFd(fd, st); });
}

int CountingFileSystem::StatPath(const std::string& path, struct stat* st) {
  return Timed(tally, kStatPath, [&] { return FileSystemWrapper::StatPath(path, st); });
}

int CountingFileSystem::Unlink(const std::string& path) {
  return Timed(tally, kUnlink, [&] { return FileSystemWrapper::Unlink(path); });
}

int CountingFileSystem::Link(const std::string& from, const std::string& to) {
  return Timed(tally, kLink, [&] { return FileSystemWrapper::Link(from, to); });
}

int CountingFileSystem::ListMatchesIgnoringCase(const std::string& dir, const std::string& name,
                                                std::vector<std::string>* found) {
  return Timed(tally, kList, [&] { return FileSystemWrapper::ListMatchesIgnoringCase(dir, name, found); });
}

int CountingFileSystem::ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  return Timed(tally, kListAll, [&] { return FileSystemWrapper::ListDirectory(dir, names); });
}

ssize_t CountingFileSystem::Write(int fd, const void* buffer, size_t n) {
  ssize_t put = Timed(tally, kWrite, [&] { return FileSystemWrapper::Write(fd, buffer, n); });
  if (put > 0) tally.bytes_written += put;
  return put;
}

int CountingFileSystem::StatLink(const std::string& path, struct stat* st) {
  return Timed(tally, kStatPath, [&] { return FileSystemWrapper::StatLink(path, st); });
}

int CountingFileSystem::FileSystemType(const std::string& path, long* type) {
  return Timed(tally, kFsType, [&] { return FileSystemWrapper::FileSystemType(path, type); });
}

int CountingFileSystem::Rename(const std::string& from, const std::string& to) {
  return Timed(tally, kRename, [&] { return FileSystemWrapper::Rename(from, to); });
}

int CountingFileSystem::OpenChangeQueue() {
  return Timed(tally, kWatch, [&] { return FileSystemWrapper::OpenChangeQueue(); });
}

int CountingFileSystem::Watch(int queue, const std::string& path, uint32_t events) {
  return Timed(tally, kWatch, [&] { return FileSystemWrapper::Watch(queue, path, events); });
}

int CountingFileSystem::Unwatch(int queue, int watch) {
  return Timed(tally, kWatch, [&] { return FileSystemWrapper::Unwatch(queue, watch); });
}

ssize_t CountingFileSystem::ReadChanges(int queue, void* buffer, size_t n) {
  return Timed(tally, kEvents, [&] { return FileSystemWrapper::ReadChanges(queue, buffer, n); });
}

int CountingFileSystem::WaitReadable(int fd, int timeout_ms) {
  // The time blocked here is part of kEvents' nanoseconds, so that figure includes waiting as well
  // as work.
  return Timed(tally, kEvents, [&] { return FileSystemWrapper::WaitReadable(fd, timeout_ms); });
}

DirectoryReadCount::DirectoryReadCount(FsTally& tally) { g_directory_reads = &tally; }

DirectoryReadCount::~DirectoryReadCount() { g_directory_reads = nullptr; }

}  // namespace tallyrn::bench

// readdir as this program's code (and its libraries) call it: the C
// library's, with each entry returned counted for DirectoryReadCount.
extern "C" struct dirent* readdir(DIR* dir) {
  using Readdir = struct dirent* (*)(DIR*);
  // RTLD_NEXT looks past this program to the next definition, the C library's; calling readdir by
  // name would come back here without end. Looked up at the first call and kept.
  static const Readdir real = reinterpret_cast<Readdir>(dlsym(RTLD_NEXT, "readdir"));
  return tallyrn::bench::Counted(real(dir));
}

extern "C" struct dirent64* readdir64(DIR* dir) {
  using Readdir64 = struct dirent64* (*)(DIR*);
  // Code built for 64-bit file offsets can call this name instead, so both functions are needed to
  // see its entries.
  static const Readdir64 real = reinterpret_cast<Readdir64>(dlsym(RTLD_NEXT, "readdir64"));
  return tallyrn::bench::Counted(real(dir));
}
