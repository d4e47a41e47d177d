#include "platform/listing_cache.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "base/text.h"
#include "platform/names.h"

namespace tallyrn {
namespace {

constexpr uint32_t kEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

bool IsLocalFileSystem(long type) {
  // Listings are kept only where this kernel makes every change, whoever
  // asks for it, since only there does each change raise an inotify
  // event. A shared-disk cluster file system (GFS2, OCFS2), a network or
  // user-space one, a host's share in a virtual machine (vboxsf, virtiofs)
  // or an overlay (its lower layers change unseen) raises none for another's
  // change, and is scanned.
  switch (static_cast<unsigned long>(type) & 0xFFFFFFFFul) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // F2FS
    case 0x3153464A:  // JFS
    case 0x52654973:  // ReiserFS
    case 0x2FC12FC1:  // ZFS
      return true;
    default:
      return false;
  }
}

CachingFileSystem::CachingFileSystem(FileSystem& target) : FileSystemWrapper(target) {
  queue_ = target.OpenChangeQueue();
}

CachingFileSystem::~CachingFileSystem() {
  if (queue_ >= 0) target().Close(queue_);
}

size_t CachingFileSystem::FoldedHash::operator()(std::string_view name) const {
  // FNV-1a over the upper-case bytes.
  uint64_t hash = 14695981039346656037ull;
  for (const char c : name) {
    hash ^= UpperCaseByte(static_cast<unsigned char>(c));
    hash *= 1099511628211ull;
  }
  return static_cast<size_t>(hash);
}

bool CachingFileSystem::FoldedEqual::operator()(std::string_view a, std::string_view b) const {
  return EqualsIgnoringCase(a, b);
}

void CachingFileSystem::Add(Listing& listing, const std::string& name) {
  const auto [first, last] = listing.names.equal_range(name);
  if (std::find(first, last, name) == last) listing.names.insert(name);
}

void CachingFileSystem::Remove(Listing& listing, const std::string& name) {
  const auto [first, last] = listing.names.equal_range(name);
  if (const auto at = std::find(first, last, name); at != last) listing.names.erase(at);
}

void CachingFileSystem::Drop(int watch) {
  auto it = dir_of_watch_.find(watch);
  if (it == dir_of_watch_.end()) return;
  std::erase_if(led_to_, [&](const auto& led) { return led.second == it->second; });
  listings_.erase(it->second);
  dir_of_watch_.erase(it);
  // A watch the kernel has already ended (its directory gone) fails here;
  // either way it is no longer ours.
  target().Unwatch(queue_, watch);
}

void CachingFileSystem::DropAll() {
  while (!dir_of_watch_.empty()) Drop(dir_of_watch_.begin()->first);
  for (const auto& [watch, mark] : file_marks_) target().Unwatch(queue_, watch);
  file_marks_.clear();
}

void CachingFileSystem::FileChanged(int watch, uint32_t mask) {
  if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
    file_marks_.erase(watch);
    target().Unwatch(queue_, watch);
    return;
  }
  file_marks_[watch] = ++last_mark_;
}

void CachingFileSystem::CatchUp() {
  if (queue_ < 0 || (listings_.empty() && file_marks_.empty())) return;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = target().ReadChanges(queue_, buffer, sizeof buffer);
    if (got == -EAGAIN) return;  // nothing more
    // After any other failure the listings can no longer be trusted.
    if (got <= 0) return DropAll();
    ApplyEvents(buffer, static_cast<size_t>(got));
    // A read that left room for another event took all that were queued.
    if (static_cast<size_t>(got) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer) return;
  }
}

void CachingFileSystem::ApplyEvents(const char* events, size_t length) {
  for (size_t at = 0; at + sizeof(inotify_event) <= length;) {
    inotify_event event;
    std::memcpy(&event, events + at, sizeof event);
    const size_t name_at = at + sizeof event;
    at = name_at + event.len;
    if (at > length) return DropAll();  // a torn event: trust nothing
    const std::string name = event.len > 0 ? std::string(events + name_at, strnlen(events + name_at, event.len))
                                           : std::string();
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      DropAll();
      continue;
    }
    if (file_marks_.count(event.wd) != 0) {
      FileChanged(event.wd, event.mask);
      continue;
    }
    auto dir = dir_of_watch_.find(event.wd);
    if (dir == dir_of_watch_.end()) continue;
    if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
      Drop(event.wd);
      continue;
    }
    Listing& listing = listings_[dir->second];
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) Add(listing, name);
    if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) Remove(listing, name);
  }
}

bool CachingFileSystem::Keeps(dev_t device, const std::string& dir) {
  if (queue_ < 0) return false;
  if (auto known = local_device_.find(device); known != local_device_.end()) return known->second;
  long type = 0;
  if (target().FileSystemType(dir, &type) != 0) return false;  // asked again next time
  return local_device_[device] = IsLocalFileSystem(type);
}

CachingFileSystem::ListingLook CachingFileSystem::ListingOf(const std::string& dir) {
  // This look keeps a listing true to the path, and it is one call
  // whatever the directory's size.
  struct stat st {};
  if (int rc = target().StatPath(dir, &st); rc != 0) return {nullptr, rc};
  if (!S_ISDIR(st.st_mode)) return {};  // the scan reports it
  const DirectoryId id{st.st_dev, st.st_ino};
  if (auto it = listings_.find(id); it != listings_.end()) {
    led_to_[dir] = id;
    return {&it->second};
  }
  if (!Keeps(id.device, dir)) return {};
  // The directory is watched before it is scanned, so that a change made
  // in between raises an event too.
  const int watch = target().Watch(queue_, dir, kEvents);
  if (watch < 0) return {};
  // A watch number belongs to one directory: one that already serves a
  // listing means the path led elsewhere by the time it was watched.
  if (dir_of_watch_.count(watch) != 0) return {};
  std::vector<std::string> names;
  if (int rc = target().ListDirectory(dir, &names); rc != 0) {
    target().Unwatch(queue_, watch);
    return {nullptr, rc};
  }
  // The watch and the scan are of the directory looked at only if the path
  // still leads there; if not, nothing is kept and the caller scans the
  // directory it leads to now.
  if (int rc = target().StatPath(dir, &st); rc != 0 || DirectoryId{st.st_dev, st.st_ino} != id) {
    target().Unwatch(queue_, watch);
    return {nullptr, rc};
  }
  Listing listing;
  listing.names.reserve(names.size());
  for (std::string& name : names) listing.names.insert(std::move(name));
  dir_of_watch_[watch] = id;
  led_to_[dir] = id;
  return {&(listings_[id] = std::move(listing))};
}

KeptListings::Wait CachingFileSystem::WaitForChange(const std::string& dir, int timeout_ms) {
  struct stat st {};
  if (queue_ < 0 || target().StatPath(dir, &st) != 0) return Wait::kUnwatched;
  if (listings_.count(DirectoryId{st.st_dev, st.st_ino}) == 0) return Wait::kUnwatched;
  const int ready = target().WaitReadable(queue_, timeout_ms);
  // A signal ends the wait early: the caller looks again and waits anew.
  if (ready < 0) return ready == -EINTR ? Wait::kTimedOut : Wait::kUnwatched;
  return ready > 0 ? Wait::kChanged : Wait::kTimedOut;
}

uint64_t CachingFileSystem::ChangeMark(int fd) {
  if (queue_ < 0) return 0;
  if (auto known = watch_of_fd_.find(fd); known != watch_of_fd_.end()) {
    CatchUp();
    // A watch that ended (the file removed or moved) gives no proof.
    auto mark = file_marks_.find(known->second);
    return mark == file_marks_.end() ? 0 : mark->second;
  }
  // The open file itself is watched, whatever its name leads to now.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
  const int watch = target().Watch(queue_, self, kFileEvents);
  if (watch < 0 || dir_of_watch_.count(watch) != 0) return 0;
  if (file_marks_.count(watch) == 0) {
    long type = 0;
    if (target().FileSystemType(self, &type) != 0 || !IsLocalFileSystem(type)) {
      target().Unwatch(queue_, watch);
      return 0;
    }
    file_marks_[watch] = ++last_mark_;
  }
  watch_of_fd_[fd] = watch;
  // The changes queued so far count toward the mark.
  CatchUp();
  auto mark = file_marks_.find(watch);
  return mark == file_marks_.end() ? 0 : mark->second;
}

int CachingFileSystem::Close(int fd) {
  watch_of_fd_.erase(fd);
  return target().Close(fd);
}

bool CachingFileSystem::ListsFromMemory(const std::string& dir) {
  if (queue_ < 0) return false;
  if (auto known = local_path_.find(dir); known != local_path_.end()) return known->second;
  long type = 0;
  if (target().FileSystemType(dir, &type) != 0) return false;
  return local_path_[dir] = IsLocalFileSystem(type);
}

int CachingFileSystem::ListMatchesIgnoringCase(const std::string& dir, const std::string& name,
                                               std::vector<std::string>* found) {
  found->clear();
  const ListingLook look = ListingOf(dir);
  if (look.err != 0) return look.err;
  if (look.listing == nullptr) return target().ListMatchesIgnoringCase(dir, name, found);
  *found = Matches(*look.listing, name);
  return 0;
}

int CachingFileSystem::ListMatchesOnTheWay(const std::string& dir, const std::string& name,
                                           std::vector<std::string>* found) {
  const auto led = led_to_.find(dir);
  const auto listing = led != led_to_.end() ? listings_.find(led->second) : listings_.end();
  if (listing == listings_.end()) return ListMatchesIgnoringCase(dir, name, found);
  *found = Matches(listing->second, name);
  return 0;
}

std::vector<std::string> CachingFileSystem::Matches(const Listing& listing, const std::string& name) {
  const auto [first, last] = listing.names.equal_range(name);
  std::vector<std::string> found(first, last);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace tallyrn
