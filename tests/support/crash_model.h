#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/faulty_file_system.h"

namespace tallyrn::testing {

// What a power cut leaves of a night, by the module's rule of durability:
// an fsync makes that file's data durable, not its name; a name (a
// creation, link, rename or unlink) is durable only once its directory has
// been synced after it; any write not yet synced may reach the disk
// sector by sector (512-byte sectors of the file), some and not others, in
// any order; an append may reach it as its new length with zeros where its
// data has not arrived; a truncate is a write.

inline constexpr uint64_t kDiskSector = 512;

// A module directory as a disk holds it. Names are paths relative to the
// module's directory ("DATA/PLAYER.DAT"); a file may have several names.
struct DiskImage {
  std::set<std::string> directories;  // "" is the module's own
  std::map<std::string, int> names;   // name -> file
  std::map<int, std::string> files;   // file -> its bytes

  // The bytes the name stands for; none when there is no such name.
  std::optional<std::string> Bytes(const std::string& name) const;
  // A hash of what the directory holds: its names, which of them name one
  // file, and the bytes of each.
  uint64_t Hash() const;
};

// One change of a night, as the disk is told of it.
struct DiskOp {
  enum Kind { kCreate, kWrite, kTruncate, kSync, kSyncDirectory, kLink, kRename, kUnlink };
  Kind kind;
  int file = -1;           // kCreate, kWrite, kTruncate, kSync, kLink
  std::string name = {};   // kCreate, kLink, kUnlink; kRename: the new name; kSyncDirectory: the directory
  std::string from = {};   // kRename: the old name
  uint64_t offset = 0;     // kWrite; kTruncate: the new length
  std::string bytes = {};  // kWrite
  // The name the op is told by: for an op on a file, its name when the op
  // was made.
  std::string label = {};

  bool ChangesName() const { return kind == kCreate || kind == kLink || kind == kRename || kind == kUnlink; }
  bool ChangesData() const { return kind == kWrite || kind == kTruncate; }
  // "write HOST/player.dat at 0, 708 bytes".
  std::string Text() const;
};

// The directory the name is in ("" for the module's own).
std::string DirectoryOfName(const std::string& name);

// Plays `op` over `image`.
void Apply(DiskImage& image, const DiskOp& op);

// Follows a night's changes through FaultyFileSystem::after_real_call:
// every call that changes a file below `root` becomes a DiskOp, each file
// known by its identity, not its name (a file made whole under one name,
// linked to another and then unlinked from the first is one file).
class NightRecorder {
 public:
  // The directory as it stands now is the night's start.
  NightRecorder(FaultyFileSystem& fs, std::filesystem::path root);
  ~NightRecorder();
  NightRecorder(const NightRecorder&) = delete;
  NightRecorder& operator=(const NightRecorder&) = delete;

  const DiskImage& before() const { return before_; }
  const std::vector<DiskOp>& ops() const { return ops_; }
  // Each file's inode in the night (a number the system may give another
  // file once it is gone).
  const std::map<int, uint64_t>& inodes() const { return inodes_; }
  // When each file the night made was made, in nanoseconds: with its inode,
  // what names it.
  const std::map<int, int64_t>& created_ns() const { return created_ns_; }
  // Where the recorded ops, played over the start, differ from what the
  // directory holds now (names, bytes, which names share a file), and any
  // call the recorder could not follow; empty when they agree.
  std::string Mismatch() const;

 private:
  void Told(const FaultyFileSystem::Done& done);
  std::optional<std::string> Relative(const std::string& path) const;
  void Add(DiskOp op);

  FaultyFileSystem& fs_;
  std::filesystem::path root_;
  std::map<int, uint64_t> inodes_;  // before before_, which fills it
  std::map<int, int64_t> created_ns_;
  DiskImage before_;
  DiskImage now_;
  std::vector<DiskOp> ops_;
  std::map<int, int> fd_files_;         // descriptor -> file
  std::map<int, std::string> fd_dirs_;  // descriptor -> directory
  int next_file_ = 0;
  std::string unfollowed_;
};

// The image of a directory on the disk now: every directory and regular
// file below `root`, names that share an inode sharing a file; with
// `inodes`, each file's inode.
DiskImage ReadDiskImage(const std::filesystem::path& root, std::map<int, uint64_t>* inodes = nullptr);

// What tells one file from another on the disk.
struct FileIdentity {
  uint64_t inode = 0;
  int64_t modified_ns = 0;
};

// Makes the directory `root` hold `image` exactly, names that share a file
// as hard links of one another; returns the identity each file has there.
std::map<int, FileIdentity> Materialize(const DiskImage& image, const std::filesystem::path& root);

// A state of the disk after a cut: how it is made from the night's ops.
struct CrashState {
  enum Kind { kPrefix, kDurable, kDurableNames, kDurableData, kDropped, kTornAppend, kTornOverwrite };
  Kind kind;
  size_t cut = 0;  // how many of the ops were made before the cut
  // kDropped, kTornAppend, kTornOverwrite: the op that reached the disk
  // otherwise than it was made.
  size_t op = 0;
  // A torn write: which of the sectors it reaches arrived, from the first;
  // the others hold what they held before it (zeros past the file's old
  // end). With `cut_short`, the file ends where the arrived sectors do (no
  // shorter than before); otherwise it has the write's new length.
  std::vector<bool> arrived = {};
  bool cut_short = false;
  std::string how = {};  // what of the op reached the disk, in words
  // A write that began before the file's old end and reached past it: the
  // file kept its old length, and of the arrived sectors only their bytes
  // within it landed (dirty data written back, the new size never
  // committed).
  bool keeps_length = false;

  // Whether one op reached the disk otherwise than made (`op`).
  bool Altered() const { return kind == kDropped || kind == kTornAppend || kind == kTornOverwrite; }
};

const char* KindName(CrashState::Kind kind);

// The states a power cut can leave of a night that made `ops` over
// `before`.
class CrashModel {
 public:
  CrashModel(DiskImage before, std::vector<DiskOp> ops);

  struct Counts {
    size_t generated = 0;  // before states that leave the same disk were merged
    size_t distinct = 0;   // before sampling
    std::map<CrashState::Kind, size_t> kept;
  };

  // For a cut before the first op and after each: the plain prefix of
  // the ops; only what is durable (each file's data as of its last fsync
  // before the cut, each directory's names as of its last sync), and each
  // of the two alone with the other as made; the prefix with one op not yet
  // durable lost; an unsynced append reaching the disk as its new length
  // with zeros where sectors did not arrive (none, or all but the last), or
  // cut short after its first sectors; an unsynced overwrite with its first
  // or last sectors new and the others old; a write that straddles the
  // file's old end with its part within the old length landed alone, the
  // length as before. States that leave the same disk
  // count once, the first found. Beyond `most`, the lost ops and torn writes
  // are sampled, the same way every time; the prefixes and the durable
  // states are always kept. In order of the cut.
  std::vector<CrashState> States(size_t most, Counts* counts) const;
  // Every state of every cut as it is made, with the disk it leaves, before
  // any are merged.
  void Each(const std::function<void(CrashState state, const DiskImage& image)>& visit) const;

  // The disk the state leaves.
  DiskImage Image(const CrashState& state) const;
  // "torn append, cut after op 22 of 133 (write HOST/Mail0.DAT at 10, 369
  // bytes); op 22 (...): its new length arrived, none of 1 sector(s) with
  // data".
  std::string Describe(const CrashState& state) const;

  const DiskImage& before() const { return before_; }
  const std::vector<DiskOp>& ops() const { return ops_; }
  // Whether op `j` is durable at a cut after `cut` ops.
  bool Durable(size_t j, size_t cut) const { return durable_from_[j] <= cut; }

 private:
  // The disk after a cut with only the durable names, or only the durable
  // data, or both, and the rest as made.
  DiskImage DurableImage(size_t cut, bool names_durable, bool data_durable) const;
  DiskImage Replay(size_t cut, const CrashState* altered) const;
  // The torn forms of write `j`.
  std::vector<CrashState> Tears(size_t j) const;

  DiskImage before_;
  std::vector<DiskOp> ops_;
  std::vector<size_t> durable_from_;     // the first cut at which each op is durable
  std::vector<uint64_t> length_before_;  // a write's: its file's length just before it
};

}  // namespace tallyrn::testing
