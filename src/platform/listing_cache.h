#pragma once

#include <sys/types.h>

#include <compare>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/file_system.h"

namespace tallyrn {

// The file system with the listing of each directory the run looks names up
// in kept in memory, brought up to date from a watch on its entries at each
// Refresh(). A lookup then costs one look at the directory itself (that the
// path still leads to it) and one read of the event queue, rather than a
// scan of a directory that may hold a hundred thousand mail files.
//
// A listing belongs to the directory, not to the path that reached it: it
// is found by the directory's device and inode, so every spelling of its
// path (a trailing slash, "." and "..", a symbolic link) shares it, and a
// path that has come to lead elsewhere (a parent replaced, a link
// repointed) finds the other directory's listing or scans it afresh.
// Events are queued by the call that makes the change, so a listing
// brought up to date is as fresh as a scan: good enough for a lock's second
// look. Only directories on the local file systems IsLocalFileSystem names
// are kept; any other (a network, cluster, user-space or overlay file
// system, where another's changes may raise no event here) is scanned each
// time, as is any directory that cannot be watched. Every call it makes
// goes to the file system it wraps.
class CachingFileSystem : public FileSystemWrapper, public KeptListings {
 public:
  explicit CachingFileSystem(FileSystem& target);
  ~CachingFileSystem() override;
  CachingFileSystem(const CachingFileSystem&) = delete;
  CachingFileSystem& operator=(const CachingFileSystem&) = delete;

  int ListMatchesIgnoringCase(const std::string& dir, const std::string& name,
                              std::vector<std::string>* found) override;
  KeptListings* Listings() override { return this; }
  bool ListsFromMemory(const std::string& dir) override;
  // Answers without looking at `dir` again when, at its last look, the
  // path led to a directory whose listing is kept.
  int ListMatchesOnTheWay(const std::string& dir, const std::string& name, std::vector<std::string>* found) override;
  void Refresh() override { CatchUp(); }
  // For a directory whose listing is kept, waits until an event is queued:
  // an event of any kept directory, or one queued and not yet applied.
  Wait WaitForChange(const std::string& dir, int timeout_ms) override;
  // On the local file systems where listings are kept, the file is watched
  // from its first mark on, and every event on it (a write, a truncation,
  // a change of its status, its removal) gives it a new mark.
  // A descriptor marked before is not watched again while it stays open.
  uint64_t ChangeMark(int fd) override;
  int Close(int fd) override;

 private:
  // What identifies a directory, whatever path reaches it.
  struct DirectoryId {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const DirectoryId&) const = default;
  };
  // The names of one directory, hashed by their upper-case form, so that
  // the case variants of a name are found together; a listing is made
  // without sorting the names (a directory of a hundred thousand mail files
  // costs tens of milliseconds to sort).
  struct FoldedHash {
    size_t operator()(std::string_view name) const;
  };
  struct FoldedEqual {
    bool operator()(std::string_view a, std::string_view b) const;
  };
  struct Listing {
    std::unordered_multiset<std::string, FoldedHash, FoldedEqual> names;
  };

  // What ListingOf found.
  struct ListingLook {
    Listing* listing = nullptr;  // null when the listing is not to be kept
    int err = 0;                 // a failed look at the directory or a failed scan of it, else 0
  };

  // The names in `listing` equal to `name` but for case, in byte order.
  static std::vector<std::string> Matches(const Listing& listing, const std::string& name);
  // Applies every queued event; an overflowed queue drops every listing.
  void CatchUp();
  void ApplyEvents(const char* events, size_t length);
  // The listing of the directory `dir` leads to now, watched and scanned
  // on first use.
  ListingLook ListingOf(const std::string& dir);
  // Whether the file system of device `device`, which holds `dir`, is local,
  // so that its directories' listings are kept.
  bool Keeps(dev_t device, const std::string& dir);
  void Add(Listing& listing, const std::string& name);
  void Remove(Listing& listing, const std::string& name);
  void Drop(int watch);
  void DropAll();
  // Applies one event of a watched file: a new mark, or the watch's end.
  void FileChanged(int watch, uint32_t mask);

  int queue_ = -1;
  std::map<DirectoryId, Listing> listings_;
  std::map<int, DirectoryId> dir_of_watch_;
  // The directory each path led to at its last look (ListingOf), while its
  // listing is kept.
  std::map<std::string, DirectoryId> led_to_;
  // The mark of each file ChangeMark watches, by its watch (a watch number
  // stands for one file).
  std::map<int, uint64_t> file_marks_;
  // The watch of each descriptor ChangeMark has looked at, until its Close.
  std::map<int, int> watch_of_fd_;
  uint64_t last_mark_ = 0;
  std::map<dev_t, bool> local_device_;
  std::map<std::string, bool> local_path_;  // ListsFromMemory's answers
};

// Whether `statfs` f_type `type` is a local file system of those known to
// raise an event for every change of a directory: only there are listings
// kept.
bool IsLocalFileSystem(long type);

}  // namespace tallyrn
