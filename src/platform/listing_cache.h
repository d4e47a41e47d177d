#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace tallyrn {

// The file system with the listing of each directory the run looks names up
// in kept in memory, brought up to date from an inotify watch on it at each
// Refresh(). A lookup then costs one read of the event queue rather than a
// scan of a directory that may hold a hundred thousand mail files. Events
// are queued by the call that makes the change, so a listing brought up to
// date is as fresh as a scan: good enough for a lock's second look. Only
// directories on the local file systems IsLocalFileSystem names are kept;
// any other (a network, cluster, user-space or overlay file system, where
// another's changes may raise no event here) is scanned each time, as is
// any directory that cannot be watched.
class CachingFileSystem : public FileSystem {
 public:
  explicit CachingFileSystem(FileSystem& inner);
  ~CachingFileSystem() override;
  CachingFileSystem(const CachingFileSystem&) = delete;
  CachingFileSystem& operator=(const CachingFileSystem&) = delete;

  int Open(const std::string& path, int flags, mode_t mode) override { return inner_.Open(path, flags, mode); }
  ssize_t ReadAt(int fd, void* buffer, size_t n, off_t offset) override {
    return inner_.ReadAt(fd, buffer, n, offset);
  }
  ssize_t WriteAt(int fd, const void* buffer, size_t n, off_t offset) override {
    return inner_.WriteAt(fd, buffer, n, offset);
  }
  int Truncate(int fd, off_t length) override { return inner_.Truncate(fd, length); }
  int Sync(int fd) override { return inner_.Sync(fd); }
  int Close(int fd) override { return inner_.Close(fd); }
  int StatFd(int fd, struct stat* st) override { return inner_.StatFd(fd, st); }
  int StatPath(const std::string& path, struct stat* st) override { return inner_.StatPath(path, st); }
  int Unlink(const std::string& path) override { return inner_.Unlink(path); }
  int Link(const std::string& from, const std::string& to) override { return inner_.Link(from, to); }
  int Rename(const std::string& from, const std::string& to) override { return inner_.Rename(from, to); }
  int RenameNoReplace(const std::string& from, const std::string& to) override {
    return inner_.RenameNoReplace(from, to);
  }
  int ListDirectory(const std::string& dir, std::vector<std::string>* names) override {
    return inner_.ListDirectory(dir, names);
  }

  int ListMatchesIgnoringCase(const std::string& dir, const std::string& name,
                              std::vector<std::string>* found) override;
  bool ListsFromMemory(const std::string& dir) override;
  void Refresh() override { CatchUp(); }
  // For a directory whose listing is kept: until an event is queued (any
  // kept directory's, or one queued and not yet applied).
  Wait WaitForChange(const std::string& dir, int timeout_ms) override;

 private:
  // The names of one directory, sorted by their upper-case form, then by
  // their bytes: the case variants of a name stand together.
  struct Listing {
    std::vector<std::string> names;
    int watch = -1;
  };

  // Applies every queued event; an overflowed queue drops every listing.
  void CatchUp();
  // The listing of `dir`, watched and scanned on first use; null when the
  // directory is not to be kept (or cannot be read: then `err` says why).
  Listing* ListingOf(const std::string& dir, int* err);
  // Whether `dir` is on a local file system, so that its listing is kept.
  bool Keeps(const std::string& dir);
  void Add(Listing& listing, const std::string& name);
  void Remove(Listing& listing, const std::string& name);
  void Drop(int watch);

  FileSystem& inner_;
  int queue_ = -1;
  std::map<std::string, Listing> listings_;
  std::map<int, std::string> dir_of_watch_;
  std::map<std::string, bool> not_kept_;  // directories scanned each time
};

// Whether `statfs` f_type `type` is a local file system of those known to
// raise an event for every change of a directory: only there are listings
// kept.
bool IsLocalFileSystem(long type);

}  // namespace tallyrn
