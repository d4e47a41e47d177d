/*
 * Records the file operations of a run and works out what a power cut could leave of them on the
 * disk. NightRecorder reads the directory before the run, turns the calls reported to it into a
 * list of ops and can check that list against the real disk. CrashModel takes the earlier image
 * and the list, finds the sync that makes each change durable, and builds the images possible at
 * each cut; Materialize writes an image out as real files. Names lead to file numbers and numbers
 * to bytes, kept apart because links, renames and syncs treat the two differently.
 */
#include "support/crash_model.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <unordered_set>

#include "support/module.h"

namespace tallyrn::testing {
namespace {

namespace fs = std::filesystem;

// FNV-1a, 64 bits.
class Hasher {
 public:
  // No length is mixed in, so adding "ab" and "c" gives the same state as "a" and "bc"; callers
  // must add sizes or separators themselves.
  void Add(std::string_view bytes) {
    for (unsigned char c : bytes) state_ = (state_ ^ c) * 0x100000001b3ull;
  }
  // Takes the number's eight bytes in the machine's own order, so the values are comparable only
  // between machines of the same byte order.
  void Add(uint64_t number) { Add(std::string_view(reinterpret_cast<const char*>(&number), sizeof number)); }
  uint64_t Value() const { return state_; }

 private:
  uint64_t state_ = 0xcbf29ce484222325ull;
};

// Each name with the first name of its file, in order of the names.
std::map<std::string, std::string> FirstNames(const DiskImage& image) {
  // emplace leaves an entry that is already there alone, so the name met first stays. With a and b
  // both on file 3, both map to a. The result holds no file numbers, which lets images numbered
  // differently be compared.
  std::map<int, std::string> first;
  std::map<std::string, std::string> out;
  for (const auto& [name, file] : image.names) {
    out[name] = first.emplace(file, name).first->second;
  }
  return out;
}

std::string Shown(const std::string& name) { return name.empty() ? "." : name; }

}  // namespace

// An unknown name gives nullopt, but a known name whose file has no entry gives an empty string.
// Code that walks the image's own names may therefore dereference the result unchecked.
std::optional<std::string> DiskImage::Bytes(const std::string& name) const {
  auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  auto file = files.find(it->second);
  return file == files.end() ? std::string() : file->second;
}

// Files are told by name and not by number, so equal contents and links hash alike however they
// were numbered. Directories and files that no name leads to are not part of the hash.
uint64_t DiskImage::Hash() const {
  Hasher hash;
  for (const auto& [name, first] : FirstNames(*this)) {
    hash.Add(name);
    // The eight zero bytes mark where the name ends, and the size further down keeps one file's
    // bytes from running into the next name.
    hash.Add(uint64_t{0});
    if (first != name) {
      hash.Add(first);  // another name of a file already told
      hash.Add(uint64_t{1});
      continue;
    }
    const std::string bytes = *Bytes(name);
    hash.Add(uint64_t{bytes.size()});
    hash.Add(bytes);
  }
  return hash.Value();
}

std::string DiskOp::Text() const {
  switch (kind) {
    case kCreate: return "create " + name;
    case kWrite:
      return "write " + label + " at " + std::to_string(offset) + ", " + std::to_string(bytes.size()) + " bytes";
    // For a truncation, offset holds the new length.
    case kTruncate: return "truncate " + label + " to " + std::to_string(offset);
    case kSync: return "fsync " + label;
    case kSyncDirectory: return "sync the directory " + Shown(name);
    case kLink: return "link " + label + " to " + name;
    case kRename: return "rename " + from + " to " + name;
    case kUnlink: return "unlink " + name;
  }
  return "?";
}

// A name without a slash lies in the root, whose own name is the empty string; DATA/x gives DATA.
std::string DirectoryOfName(const std::string& name) {
  const size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// Plays an op as if it took effect at once. Syncs change nothing here: they matter only for
// durability, which CrashModel reads from the order of the list.
void Apply(DiskImage& image, const DiskOp& op) {
  switch (op.kind) {
    case DiskOp::kCreate:
      image.files[op.file].clear();
      image.names[op.name] = op.file;
      break;
    case DiskOp::kWrite: {
      std::string& data = image.files[op.file];
      // A write beyond the end fills the gap with zeros: three bytes at offset 5 of a file of two
      // bytes give a length of 8, with bytes 2 to 4 zero.
      if (data.size() < op.offset + op.bytes.size()) data.resize(op.offset + op.bytes.size(), '\0');
      data.replace(op.offset, op.bytes.size(), op.bytes);
      break;
    }
    case DiskOp::kTruncate: image.files[op.file].resize(op.offset, '\0'); break;
    case DiskOp::kSync:
    case DiskOp::kSyncDirectory: break;
    case DiskOp::kLink:
      // The bare index gives the file an empty entry if it has none.
      image.files[op.file];
      image.names[op.name] = op.file;
      break;
    case DiskOp::kRename: {
      auto it = image.names.find(op.from);
      // The source may be missing when Replay has left out the op that made it; the rename then
      // does nothing.
      if (it == image.names.end() || op.from == op.name) break;
      const int file = it->second;
      image.names.erase(it);
      image.names[op.name] = file;
      break;
    }
    // Only the name goes. The bytes stay under the file's number, because an open descriptor may
    // still write to them.
    case DiskOp::kUnlink: image.names.erase(op.name); break;
  }
}

// ---- Recording ------------------------------------------------------------

DiskImage ReadDiskImage(const fs::path& root, std::map<int, uint64_t>* file_inodes) {
  DiskImage image;
  image.directories.insert("");
  // Device and inode together tell a file, so hard links share one number. Numbers follow the
  // order of the directory walk, which is unspecified, so two readings of one tree may number it
  // differently.
  std::map<std::pair<dev_t, ino_t>, int> inodes;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).generic_string();
    if (entry.is_directory()) {
      image.directories.insert(name);
      continue;
    }
    struct stat st;
    if (!entry.is_regular_file() || ::stat(entry.path().c_str(), &st) != 0) continue;
    // The size is taken before the insertion, so the first file gets number 0.
    auto [it, added] = inodes.emplace(std::make_pair(st.st_dev, st.st_ino), static_cast<int>(inodes.size()));
    image.names[name] = it->second;
    if (added) image.files[it->second] = ReadBytes(entry.path());
    if (file_inodes != nullptr) (*file_inodes)[it->second] = st.st_ino;
  }
  return image;
}

// Empties root before writing, so root must exist and hold nothing worth keeping. Returns the
// inode and the modification time in nanoseconds that each file number got.
std::map<int, FileIdentity> Materialize(const DiskImage& image, const fs::path& root) {
  for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
  for (const std::string& dir : image.directories) {
    if (!dir.empty()) fs::create_directories(root / dir);
  }
  // A file's first name sorts before its other names, so the file is already written when a link
  // to it is made.
  for (const auto& [name, first] : FirstNames(image)) {
    if (first == name) {
      WriteBytes(root / name, *image.Bytes(name));
    } else {
      fs::create_hard_link(root / first, root / name);
    }
  }
  std::map<int, FileIdentity> identities;
  for (const auto& [name, file] : image.names) {
    struct stat st;
    if (::stat((root / name).c_str(), &st) != 0) continue;
    identities[file] = FileIdentity{st.st_ino, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  }
  return identities;
}

// The directory is read before the hook is set, so changes made in between would be missed.
// Members are initialised in the order of their declaration: root_ and inodes_ must stand before
// before_, and before_ ahead of now_.
NightRecorder::NightRecorder(FaultyFileSystem& fs, fs::path root)
    : fs_(fs), root_(root.lexically_normal()), before_(ReadDiskImage(root_, &inodes_)), now_(before_) {
  // Files made during the run get numbers above those already in the image.
  for (const auto& [file, bytes] : before_.files) next_file_ = std::max(next_file_, file + 1);
  fs_.after_real_call = [this](const FaultyFileSystem::Done& done) { Told(done); };
}

// The hook holds a pointer to this object, so it must go first; the file system has to outlive the
// recorder.
NightRecorder::~NightRecorder() { fs_.after_real_call = nullptr; }

// Works on the text of the path and follows no symbolic links. The root itself gives the empty
// string, a path outside it nullopt.
std::optional<std::string> NightRecorder::Relative(const std::string& path) const {
  const fs::path relative = fs::path(path).lexically_normal().lexically_relative(root_);
  const std::string name = relative.generic_string();
  // An empty result means the two paths cannot be related, such as a relative one against an
  // absolute one. A name like "..x" is still inside: only ".." itself or a leading "../" leads
  // out.
  if (name.empty() || name == ".." || name.rfind("../", 0) == 0) return std::nullopt;
  if (name == ".") return std::string();
  return name.back() == '/' ? name.substr(0, name.size() - 1) : name;
}

void NightRecorder::Add(DiskOp op) {
  // Applied before the op is moved away. now_ must stay in step with the list, because Told looks
  // up names and lengths in it.
  Apply(now_, op);
  ops_.push_back(std::move(op));
}

// A failed call adds no op. Descriptors are tied to file numbers when opened, so writes are still
// followed after the file is renamed or unlinked. Calls that should be known but cannot be placed
// are noted in unfollowed_, which Mismatch reports.
void NightRecorder::Told(const FaultyFileSystem::Done& done) {
  const std::optional<std::string> name = Relative(done.path);
  const auto file_of = [&](int fd) -> std::optional<int> {
    auto it = fd_files_.find(fd);
    if (it == fd_files_.end()) return std::nullopt;
    return it->second;
  };
  switch (done.call) {
    case FsCall::kOpen: {
      if (done.result < 0 || !name.has_value()) return;
      // A directory's descriptor is remembered only so that a later sync on it can be recorded.
      if ((done.flags & O_DIRECTORY) != 0 || now_.directories.count(*name) != 0) {
        fd_dirs_[done.fd] = *name;
        return;
      }
      auto it = now_.names.find(*name);
      int file;
      if (it != now_.names.end()) {
        file = it->second;
        // Truncating an empty file changes nothing, so it makes no op.
        if ((done.flags & O_TRUNC) != 0 && !now_.files[file].empty()) {
          Add(DiskOp{.kind = DiskOp::kTruncate, .file = file, .offset = 0, .label = *name});
        }
      } else if ((done.flags & O_CREAT) != 0) {
        file = next_file_++;
        Add(DiskOp{.kind = DiskOp::kCreate, .file = file, .name = *name, .label = *name});
        struct stat st;
        if (::fstat(done.fd, &st) == 0) {
          inodes_[file] = st.st_ino;
          // The inode number alone is no identity: a file made after
          // another's removal may take its number.
          created_ns_[file] = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
        }
      } else {
        unfollowed_ += "\nopened " + *name + ", a file the record does not know";
        return;
      }
      fd_files_[done.fd] = file;
      return;
    }
    case FsCall::kWrite:
    case FsCall::kTruncate:
    case FsCall::kSync: {
      if (done.result < 0 || (done.call == FsCall::kWrite && done.result == 0)) return;
      // This comes ahead of the file lookup, because a directory's descriptor is not in fd_files_
      // and would be noted as unknown.
      if (auto dir = fd_dirs_.find(done.fd); dir != fd_dirs_.end()) {
        if (done.call == FsCall::kSync) Add(DiskOp{.kind = DiskOp::kSyncDirectory, .name = dir->second});
        return;
      }
      const std::optional<int> file = file_of(done.fd);
      if (!file.has_value()) {
        if (name.has_value()) unfollowed_ += "\na call on " + *name + " through a descriptor the record does not know";
        return;
      }
      const std::string label = name.value_or("?");
      if (done.call == FsCall::kWrite) {
        // Records the count of bytes the call reports as written, so a short write enters the list
        // at its real length.
        Add(DiskOp{.kind = DiskOp::kWrite,
                   .file = *file,
                   .offset = static_cast<uint64_t>(done.offset),
                   .bytes = std::string(static_cast<const char*>(done.data), static_cast<size_t>(done.result)),
                   .label = label});
      } else if (done.call == FsCall::kTruncate) {
        Add(DiskOp{
            .kind = DiskOp::kTruncate, .file = *file, .offset = static_cast<uint64_t>(done.offset), .label = label});
      } else {
        Add(DiskOp{.kind = DiskOp::kSync, .file = *file, .label = label});
      }
      return;
    }
    case FsCall::kClose:
      // The system may give the same number to the next open, so it is forgotten whatever close
      // returned.
      fd_files_.erase(done.fd);
      fd_dirs_.erase(done.fd);
      return;
    case FsCall::kUnlink:
      if (done.result == 0 && name.has_value()) Add(DiskOp{.kind = DiskOp::kUnlink, .name = *name, .label = *name});
      return;
    case FsCall::kLink:
    case FsCall::kRename: {
      const std::optional<std::string> to = Relative(done.to);
      if (done.result != 0 || !name.has_value() || !to.has_value()) return;
      auto it = now_.names.find(*name);
      // Names of directories are not in this map, so renaming a directory is noted here as well.
      if (it == now_.names.end()) {
        unfollowed_ += "\na link or rename of " + *name + ", a name the record does not know";
        return;
      }
      if (done.call == FsCall::kLink) {
        Add(DiskOp{.kind = DiskOp::kLink, .file = it->second, .name = *to, .label = *name});
      } else {
        Add(DiskOp{.kind = DiskOp::kRename, .file = it->second, .name = *to, .from = *name, .label = *name});
      }
      return;
    }
    default: return;
  }
}

// An empty result means the list accounts for the whole difference between the earlier image and
// the disk.
std::string NightRecorder::Mismatch() const {
  std::string out = unfollowed_;
  // Replays from the start instead of using now_, so the check covers the list itself, which is
  // what a CrashModel works from.
  DiskImage played = before_;
  for (const DiskOp& op : ops_) Apply(played, op);
  const DiskImage real = ReadDiskImage(root_);
  // The two images number their files independently, so shared files are compared by first name.
  const std::map<std::string, std::string> played_first = FirstNames(played);
  const std::map<std::string, std::string> real_first = FirstNames(real);
  for (const auto& [name, first] : played_first) {
    auto it = real_first.find(name);
    if (it == real_first.end()) {
      out += "\n" + name + ": recorded, not on the disk";
    } else if (*played.Bytes(name) != *real.Bytes(name)) {
      out += "\n" + name + ": other bytes than recorded";
    } else if (it->second != first) {
      out += "\n" + name + ": shares another file than recorded";
    }
  }
  for (const auto& [name, first] : real_first) {
    if (played_first.count(name) == 0) out += "\n" + name + ": on the disk, not recorded";
  }
  if (played.directories != real.directories) out += "\nother directories than recorded";
  return out;
}

// ---- The states of a cut ------------------------------------------------------

const char* KindName(CrashState::Kind kind) {
  switch (kind) {
    case CrashState::kPrefix: return "prefix";
    case CrashState::kDurable: return "only durable";
    case CrashState::kDurableNames: return "only durable names";
    case CrashState::kDurableData: return "only durable data";
    case CrashState::kDropped: return "lost op";
    case CrashState::kTornAppend: return "torn append";
    case CrashState::kTornOverwrite: return "torn overwrite";
  }
  return "?";
}

// durable_from_[j] is the number of ops that must have been made for op j to be durable: a write
// at index 2 whose file is next synced at index 5 gets 6. SIZE_MAX means that no later sync covers
// it, and ops that change neither data nor names keep that value.
CrashModel::CrashModel(DiskImage before, std::vector<DiskOp> ops)
    : before_(std::move(before)),
      ops_(std::move(ops)),
      durable_from_(ops_.size(), SIZE_MAX),
      length_before_(ops_.size(), 0) {
  // An op is durable once the sync that covers it has been made: its
  // file's fsync for a change of data, its directory's sync for a name.
  for (size_t j = 0; j < ops_.size(); ++j) {
    const DiskOp& op = ops_[j];
    if (!op.ChangesData() && !op.ChangesName()) continue;
    std::set<std::string> dirs;
    if (op.ChangesName()) {
      dirs.insert(DirectoryOfName(op.name));
      // A move between directories touches both, so both must be synced before it is durable.
      if (op.kind == DiskOp::kRename) dirs.insert(DirectoryOfName(op.from));
    }
    size_t from = 0;
    bool all = true;
    const auto synced_at = [&](auto covers) -> size_t {
      for (size_t s = j + 1; s < ops_.size(); ++s) {
        if (covers(ops_[s])) return s + 1;
      }
      return SIZE_MAX;
    };
    if (op.ChangesData()) {
      from = synced_at([&](const DiskOp& s) { return s.kind == DiskOp::kSync && s.file == op.file; });
    } else {
      for (const std::string& dir : dirs) {
        const size_t at = synced_at([&](const DiskOp& s) { return s.kind == DiskOp::kSyncDirectory && s.name == dir; });
        all = all && at != SIZE_MAX;
        // The later sync decides: with the two directories synced at indexes 4 and 7, the rename
        // is durable from 8.
        from = std::max(from, at);
      }
    }
    durable_from_[j] = all ? from : SIZE_MAX;
  }
  DiskImage image = before_;
  for (size_t j = 0; j < ops_.size(); ++j) {
    // Tears needs the file's length just before each write to tell an append from an overwrite,
    // hence this second pass over the ops.
    if (ops_[j].kind == DiskOp::kWrite) length_before_[j] = image.files[ops_[j].file].size();
    Apply(image, ops_[j]);
  }
}

// Plays the first `cut` ops on image while names and data keep snapshots of it, renewed at each
// sync. The flags choose, for names and for bytes separately, between the snapshot and the state
// with every op applied.
DiskImage CrashModel::DurableImage(size_t cut, bool names_durable, bool data_durable) const {
  DiskImage image = before_;
  std::map<std::string, std::map<std::string, int>> names;  // by directory, as of its last sync
  for (const auto& [name, file] : before_.names) names[DirectoryOfName(name)][name] = file;
  std::map<int, std::string> data = before_.files;  // as of each file's last fsync
  for (size_t j = 0; j < cut; ++j) {
    const DiskOp& op = ops_[j];
    if (op.kind == DiskOp::kSync) {
      data[op.file] = image.files[op.file];
    } else if (op.kind == DiskOp::kSyncDirectory) {
      std::map<std::string, int>& dir = names[op.name];
      // Cleared first, so that names removed since the directory's last sync disappear from the
      // snapshot too.
      dir.clear();
      for (const auto& [name, file] : image.names) {
        if (DirectoryOfName(name) == op.name) dir[name] = file;
      }
    }
    Apply(image, op);
  }
  DiskImage durable;
  durable.directories = before_.directories;
  if (names_durable) {
    // A full name belongs to exactly one directory, so the merged entries cannot clash.
    for (const auto& [dir, entries] : names) durable.names.insert(entries.begin(), entries.end());
  } else {
    durable.names = image.names;
  }
  for (const auto& [name, file] : durable.names) {
    auto it = data.find(file);
    // A new file never synced is empty.
    durable.files[file] = !data_durable ? image.files[file] : it == data.end() ? std::string() : it->second;
  }
  return durable;
}

// Plays the first `cut` ops with at most one of them lost or torn; a null `altered` gives the
// plain prefix.
DiskImage CrashModel::Replay(size_t cut, const CrashState* altered) const {
  DiskImage image = before_;
  for (size_t j = 0; j < cut; ++j) {
    const DiskOp& op = ops_[j];
    if (altered == nullptr || altered->op != j) {
      Apply(image, op);
      continue;
    }
    // Later ops still run by file number. After a lost create, a write gives the file bytes, but
    // no name leads to it.
    if (altered->kind == CrashState::kDropped) continue;
    // A torn write: the sectors that arrived hold its bytes, the others
    // what they held before.
    std::string& data = image.files[op.file];
    const uint64_t end = op.offset + op.bytes.size();
    const uint64_t first = op.offset / kDiskSector;
    // A tear leaves one of three lengths: the old one, the full new one or, when cut short, the
    // end of the last sector that arrived. None of them shrinks the file.
    uint64_t length = altered->keeps_length ? data.size() : std::max<uint64_t>(data.size(), end);
    if (altered->cut_short) {
      uint64_t arrived_end = 0;
      // Stops at the first missing sector, so only an unbroken run from the start counts. Taking
      // sectors of 512 bytes, 1000 bytes at offset 100 end at 1100; with one sector arrived the
      // run ends at 512, with two at 1024.
      for (size_t i = 0; i < altered->arrived.size() && altered->arrived[i]; ++i) {
        arrived_end = std::min(end, (first + i + 1) * kDiskSector);
      }
      length = std::max<uint64_t>(data.size(), arrived_end);
    }
    data.resize(length, '\0');
    for (size_t i = 0; i < altered->arrived.size(); ++i) {
      if (!altered->arrived[i]) continue;
      // Clips the sector to the write and to the length. In the same example sector 0 is filled
      // from 100 to 512 with the op's first 412 bytes, and bytes 0 to 99 stay as they were.
      const uint64_t from = std::max(op.offset, (first + i) * kDiskSector);
      const uint64_t to = std::min({end, (first + i + 1) * kDiskSector, length});
      if (from < to) data.replace(from, to - from, op.bytes, from - op.offset, to - from);
    }
  }
  return image;
}

// Lists the ways one write can arrive in part, taking a sector as the smallest unit that arrives
// whole.
std::vector<CrashState> CrashModel::Tears(size_t j) const {
  const DiskOp& op = ops_[j];
  std::vector<CrashState> tears;
  if (op.kind != DiskOp::kWrite || op.bytes.empty()) return tears;
  const uint64_t end = op.offset + op.bytes.size();
  // Counts the sectors touched, not the size divided: with 512-byte sectors, 1000 bytes at offset
  // 100 reach from sector 0 to sector 2, which makes 3. The empty write was turned away above
  // because end - 1 would fall before the offset.
  const size_t sectors = static_cast<size_t>((end - 1) / kDiskSector - op.offset / kDiskSector + 1);
  const bool appends = end > length_before_[j];
  const CrashState::Kind kind = appends ? CrashState::kTornAppend : CrashState::kTornOverwrite;
  const std::string of = " of " + std::to_string(sectors) + " sector(s)";
  // The cut stays 0 here. Each fills it in, since one tear serves every cut at which its write is
  // not yet durable.
  const auto add = [&](std::vector<bool> arrived, bool cut_short, std::string how) {
    tears.push_back(CrashState{kind, 0, j, std::move(arrived), cut_short, std::move(how)});
  };
  if (appends) add(std::vector<bool>(sectors, false), false, "its new length arrived, none" + of + " with data");
  // The append begins inside the old data. With 512-byte sectors, an old length of 300 and a write
  // from 100 to 1100, one sector arrives and the length stays 300, so only bytes 100 to 299
  // change. The old length is above the offset here, so subtracting 1 cannot wrap.
  if (appends && op.offset < length_before_[j]) {
    const size_t within = static_cast<size_t>((length_before_[j] - 1) / kDiskSector - op.offset / kDiskSector + 1);
    std::vector<bool> arrived(sectors, false);
    std::fill(arrived.begin(), arrived.begin() + static_cast<std::ptrdiff_t>(within), true);
    add(arrived, false, "its part within the old length arrived alone, the length as before");
    tears.back().keeps_length = true;
  }
  // Splits at each sector boundary inside the write, with either side arriving alone: three
  // sectors give 1 and 2, then 2 and 1. A write within one sector has no split, so such an
  // overwrite is either whole or lost.
  for (size_t b = 1; b < sectors; ++b) {
    std::vector<bool> head(sectors, false);
    std::fill(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(b), true);
    std::vector<bool> tail(head);
    tail.flip();
    const std::string n = std::to_string(b);
    const std::string rest = std::to_string(sectors - b);
    add(head, false, "its first " + n + of + " arrived, " + (appends ? "zeros" : "old bytes") + " after them");
    if (appends) add(head, true, "cut short after its first " + n + of);
    add(tail, false, "its last " + rest + of + " arrived, " + (appends ? "zeros" : "old bytes") + " before them");
  }
  return tears;
}

// Visits each cut from 0, where nothing was made, to the full list. A cut has four images of the
// whole disk, then one for each loss or tear of an op that is not yet durable. Only one op is
// altered at a time; combinations of losses appear only through the durable images.
void CrashModel::Each(const std::function<void(CrashState, const DiskImage&)>& visit) const {
  std::vector<std::vector<CrashState>> tears(ops_.size());
  for (size_t j = 0; j < ops_.size(); ++j) tears[j] = Tears(j);
  for (size_t cut = 0; cut <= ops_.size(); ++cut) {
    visit(CrashState{CrashState::kPrefix, cut}, Replay(cut, nullptr));
    visit(CrashState{CrashState::kDurable, cut}, DurableImage(cut, true, true));
    visit(CrashState{CrashState::kDurableNames, cut}, DurableImage(cut, true, false));
    visit(CrashState{CrashState::kDurableData, cut}, DurableImage(cut, false, true));
    for (size_t j = 0; j < cut; ++j) {
      const DiskOp& op = ops_[j];
      if ((!op.ChangesData() && !op.ChangesName()) || Durable(j, cut)) continue;
      CrashState lost{CrashState::kDropped, cut, j, {}, false, "it never reached the disk"};
      // Built before the call, because the state is moved into visit while Replay reads it through
      // a pointer.
      const DiskImage image = Replay(cut, &lost);
      visit(std::move(lost), image);
      for (CrashState tear : tears[j]) {
        tear.cut = cut;
        const DiskImage torn = Replay(cut, &tear);
        visit(std::move(tear), torn);
      }
    }
  }
}

// Keeps one state for each distinct image, then thins out the lost and torn ones if there are more
// than `most`. Prefixes and durable states are not thinned out: with 40 of them, 90 others and a
// limit of 100, 60 of the others stay.
std::vector<CrashState> CrashModel::States(size_t most, Counts* counts) const {
  std::vector<CrashState> core;    // the prefixes and the durable states
  std::vector<CrashState> others;  // lost ops and torn writes
  std::unordered_set<uint64_t> seen;
  Counts local;
  Counts& c = counts != nullptr ? *counts : local;
  c = Counts{};
  Each([&](CrashState state, const DiskImage& image) {
    ++c.generated;
    // The first state to give an image stands for it. The prefix that ends with a sync equals the
    // one before it and is therefore not kept again.
    if (!seen.insert(image.Hash()).second) return;
    (state.Altered() ? others : core).push_back(std::move(state));
  });
  // Counted ahead of the thinning, so distinct may exceed the number of states returned.
  c.distinct = core.size() + others.size();
  if (c.distinct > most && most > core.size()) {
    // The fixed seed makes the draw the same on each run of one build, so a state that failed
    // comes up again.
    std::mt19937 draw(20260101);
    std::shuffle(others.begin(), others.end(), draw);
    others.resize(most - core.size());
  }
  std::vector<CrashState> states = std::move(core);
  states.insert(states.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
  // Puts the drawn states back in order of the cut, then of the kind.
  std::stable_sort(states.begin(), states.end(), [](const CrashState& a, const CrashState& b) {
    return a.cut != b.cut ? a.cut < b.cut : a.kind < b.kind;
  });
  for (const CrashState& state : states) ++c.kept[state.kind];
  return states;
}

// Builds the image again from the state's description, so States need not hold images in memory.
// The calls must match those in Each, or a state would give another image than the one it was
// chosen for.
DiskImage CrashModel::Image(const CrashState& state) const {
  switch (state.kind) {
    case CrashState::kPrefix: return Replay(state.cut, nullptr);
    case CrashState::kDurable: return DurableImage(state.cut, true, true);
    case CrashState::kDurableNames: return DurableImage(state.cut, true, false);
    case CrashState::kDurableData: return DurableImage(state.cut, false, true);
    default: return Replay(state.cut, &state);
  }
}

std::string CrashModel::Describe(const CrashState& state) const {
  std::string text = std::string(KindName(state.kind)) + ", cut after op " + std::to_string(state.cut) + " of " +
                     std::to_string(ops_.size());
  // cut is a count and op an index from 0. A cut of 3 names ops_[2], the last op made, and the
  // altered op is shown as op + 1 so that both read from 1.
  if (state.cut > 0) text += " (" + ops_[state.cut - 1].Text() + ")";
  if (state.kind == CrashState::kPrefix) return text + ": everything made reached the disk";
  if (state.kind == CrashState::kDurable) return text + ": only what was durable reached the disk";
  if (state.kind == CrashState::kDurableNames) {
    return text + ": every write reached the disk, of the names only those that were durable";
  }
  if (state.kind == CrashState::kDurableData) {
    return text + ": every name reached the disk, of the data only what was durable";
  }
  return text + "; op " + std::to_string(state.op + 1) + " (" + ops_[state.op].Text() + "): " + state.how;
}

}  // namespace tallyrn::testing
