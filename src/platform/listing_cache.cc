#include "platform/listing_cache.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/names.h"

namespace tallyrn {
namespace {

constexpr uint32_t kEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string Folded(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return upper;
}

bool Before(const std::string& a, const std::string& b) {
  const std::string fa = Folded(a), fb = Folded(b);
  return fa != fb ? fa < fb : a < b;
}

}  // namespace

bool IsLocalFileSystem(long type) {
  // Only where every change, whoever makes it, is made by this kernel:
  // there each raises an inotify event. A shared-disk cluster file system
  // (GFS2, OCFS2), a network or user-space one, a host's share in a virtual
  // machine (vboxsf, virtiofs) or an overlay (its lower layers change
  // unseen) raises none for another's change, and is scanned.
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

CachingFileSystem::CachingFileSystem(FileSystem& inner) : inner_(inner) {
  queue_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

CachingFileSystem::~CachingFileSystem() {
  if (queue_ >= 0) ::close(queue_);
}

void CachingFileSystem::Add(Listing& listing, const std::string& name) {
  auto at = std::lower_bound(listing.names.begin(), listing.names.end(), name, Before);
  if (at == listing.names.end() || *at != name) listing.names.insert(at, name);
}

void CachingFileSystem::Remove(Listing& listing, const std::string& name) {
  auto at = std::lower_bound(listing.names.begin(), listing.names.end(), name, Before);
  if (at != listing.names.end() && *at == name) listing.names.erase(at);
}

void CachingFileSystem::Drop(int watch) {
  auto it = dir_of_watch_.find(watch);
  if (it == dir_of_watch_.end()) return;
  listings_.erase(it->second);
  dir_of_watch_.erase(it);
  inotify_rm_watch(queue_, watch);
}

void CachingFileSystem::CatchUp() {
  if (queue_ < 0 || listings_.empty()) return;
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(queue_, buffer, sizeof buffer);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      // EAGAIN: nothing more. Any other failure: the listings can no longer
      // be trusted.
      if (got < 0 && errno != EAGAIN) {
        while (!dir_of_watch_.empty()) Drop(dir_of_watch_.begin()->first);
      }
      return;
    }
    // A read that left room for another event took all that were queued.
    const bool all = static_cast<size_t>(got) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof buffer;
    for (ssize_t at = 0; at < got;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      const std::string name = event.len > 0 ? std::string(buffer + at + sizeof event) : std::string();
      at += static_cast<ssize_t>(sizeof event + event.len);
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        while (!dir_of_watch_.empty()) Drop(dir_of_watch_.begin()->first);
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
    if (all) return;
  }
}

bool CachingFileSystem::Keeps(const std::string& dir) {
  if (queue_ < 0 || not_kept_.count(dir) != 0) return false;
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  if (!IsLocalFileSystem(fs.f_type)) {
    not_kept_[dir] = true;
    return false;
  }
  return true;
}

CachingFileSystem::Listing* CachingFileSystem::ListingOf(const std::string& dir, int* err) {
  *err = 0;
  if (auto it = listings_.find(dir); it != listings_.end()) return &it->second;
  if (!Keeps(dir)) return nullptr;
  // Watched before it is scanned: a change meanwhile is then an event too.
  const int watch = inotify_add_watch(queue_, dir.c_str(), kEvents);
  if (watch < 0) return nullptr;
  Listing listing;
  listing.watch = watch;
  if (int rc = inner_.ListDirectory(dir, &listing.names); rc != 0) {
    inotify_rm_watch(queue_, watch);
    *err = rc;
    return nullptr;
  }
  std::sort(listing.names.begin(), listing.names.end(), Before);
  dir_of_watch_[watch] = dir;
  return &(listings_[dir] = std::move(listing));
}

FileSystem::Wait CachingFileSystem::WaitForChange(const std::string& dir, int timeout_ms) {
  if (listings_.count(dir) == 0) return Wait::kUnwatched;
  struct pollfd queue {queue_, POLLIN, 0};
  const int ready = ::poll(&queue, 1, timeout_ms);
  // A signal ends the wait early: the caller looks again and waits anew.
  if (ready < 0) return errno == EINTR ? Wait::kTimedOut : Wait::kUnwatched;
  return ready > 0 ? Wait::kChanged : Wait::kTimedOut;
}

bool CachingFileSystem::ListsFromMemory(const std::string& dir) {
  return listings_.count(dir) != 0 || Keeps(dir);
}

int CachingFileSystem::ListMatchesIgnoringCase(const std::string& dir, const std::string& name,
                                               std::vector<std::string>* found) {
  found->clear();
  int err = 0;
  Listing* listing = ListingOf(dir, &err);
  if (err != 0) return err;
  if (listing == nullptr) return inner_.ListMatchesIgnoringCase(dir, name, found);
  const std::string key = Folded(name);
  auto at = std::lower_bound(listing->names.begin(), listing->names.end(), key,
                             [](const std::string& a, const std::string& k) { return Folded(a) < k; });
  for (; at != listing->names.end() && Folded(*at) == key; ++at) found->push_back(*at);
  std::sort(found->begin(), found->end());
  return 0;
}

}  // namespace tallyrn
