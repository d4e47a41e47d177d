#pragma once

#include <sys/stat.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/counted_string.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/failure.h"
#include "platform/file_system.h"

namespace tallyrn {

class Clock;
class Console;
struct MappedName;

// The first line of a text file's bytes: up to CR LF, a lone CR or a lone
// LF, at most 255 characters kept.
std::string FirstLine(std::string_view text);

// What a failed call on a file comes to: the run's error number and the
// reason its detail line gives. The run and the inspector both tell a
// failure this way, so that they word it alike.
struct FileError {
  int number;          // the run's error number
  std::string reason;  // the system's text, and what it means here
};

// A failed call on a file with everything its failure stop names: the
// operation, the place in the program, the file's names and the cause.
// The cause is kept as the call gave it and is worded only when the run
// stops, since wording an errno may look at the file system (ENOENT: is a
// directory of the path missing?) and that look belongs after whatever the
// caller puts right first.
struct FileFailure {
  // How the call failed: with an errno, by moving fewer bytes than asked,
  // or by finding something other than a regular file in the file's place.
  enum class Cause { kErrno, kShortRead, kShortWrite, kNotRegular };

  Op op;
  Place place;
  std::string name;  // the system's name ("DATA\PLAYER.DAT")
  std::string path;  // what it mapped to
  Cause cause = Cause::kErrno;
  int err = 0;                              // the errno, for kErrno
  Direction direction = Direction::kOther;  // whether the errno met a read or a write
};

// The value of a call on a file, or the failure that kept it from one.
// FileResult<> is the result of a call that gives nothing back when it
// succeeds.
template <typename T = std::monostate>
class [[nodiscard]] FileResult {
 public:
  FileResult() requires std::same_as<T, std::monostate> {}
  FileResult(T value) : state_(std::move(value)) {}
  FileResult(FileFailure failure) : state_(std::move(failure)) {}

  bool ok() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  const FileFailure& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, FileFailure> state_;
};

// Translates errno `err` of a call on `path`: ENOENT is error 3 rather than
// 2 when a directory of the path is missing.
FileError TranslateFileError(int err, Direction direction, const std::string& path, FileSystem& fs);
// The error of a name that could not be mapped (MappedName::error and
// ::problem).
FileError UnmappedError(const MappedName& mapped);
// The error of something other than a regular file in a file's place: the
// run reads and writes regular files only.
FileError NotRegularError();

// Whether the run can change to the directory at `path`: 0, or the errno
// of the failure (ENOTDIR for an entry that is no directory).
int DirectoryErrno(const std::string& path, FileSystem& fs);
// The error of that failure: a directory that is not there is error 3 (a
// path not found), never 2 (file not found, which reads as "already run").
FileError DirectoryError(int err, const std::string& path, FileSystem& fs);

// Creates `path` exclusively (O_CREAT | O_EXCL, no symbolic link followed)
// with `flags` and `mode`: the descriptor, -EEXIST when an entry of that
// name is there (taken), else the -errno of the failure. A share's other
// answers to a taken name (sshfs EPERM, smbnetfs EIO) are told apart by a
// look; `was_taken`: the caller's last try found the name taken.
int OpenExclusive(FileSystem& fs, const std::string& path, int flags, mode_t mode, bool was_taken = false);

// How PlaceExclusive ended.
enum class Placing {
  kPlaced,     // `to` names the file; `from` may still name it too
  kTaken,      // an entry named `to` was there: nothing changed
  kNoOneStep,  // the file system refuses hard links and exclusive renames
};

// What PlaceExclusive did: how it ended, and any other failure.
struct PlaceOutcome {
  Placing placing;
  int err = 0;  // -errno of any other failure, else 0
};

// Gives the file at `from` the name `to` in one step that fails when an entry
// named `to` exists: a hard link, or where the file system refuses links
// (a network share: EPERM, EOPNOTSUPP) an exclusive rename (renameat2
// RENAME_NOREPLACE), which takes the name `from` away. Where neither is to be
// had it changes nothing and says so (kNoOneStep), so that the caller decides
// what else will do. Any other failure is returned in `err`.
PlaceOutcome PlaceExclusive(FileSystem& fs, const std::string& from, const std::string& to);

// A file the run has open, with the names its failure would report.
struct OpenFile {
  int fd = -1;
  std::string name;  // the system's name ("DATA\PLAYER.DAT")
  std::string path;  // what it mapped to
  uint64_t size_at_open = 0;  // its length when it was opened
  bool writable = false;      // open for writing as well as reading
};

// What an exclusive create found: the file it created, or an entry of that
// name already there (`taken`, and `file` not open). `file` carries the
// names either way, for the caller to report.
struct ExclusiveCreate {
  bool taken = false;
  OpenFile file;
};

// The run's file operations over the file-system seam. Every call is
// checked where it returns; a failure ends the run through the failure
// stop with the operation, the place and the system name. A Try form
// returns the failure as a FileResult instead, for a caller that has to
// put something right before it stops (Stop) or for which some failures
// are answers (a lock another run removed meanwhile). A Quietly form
// checks nothing, for the tidying of a run that is stopping anyway.
//
// A file is closed before its name is erased or given to another: a share
// that keeps an open file from being removed or renamed (SMB) refuses
// either. The members that take a name from a file the run may hold open
// (Discard, DiscardQuietly, PlaceExclusive) close it first.
class Files {
 public:
  static constexpr mode_t kNewFileMode = 0666;  // narrowed by the operator's umask

  // With `clock`, a removal that a share refuses because it still holds a
  // file the run has just closed (EBUSY: smbnetfs lets go of it on the
  // server a moment later) is tried again for up to kBusyPatienceMs.
  Files(FileSystem& fs, Console& console, Environment env, std::string work_dir, Clock* clock = nullptr);
  static constexpr int kBusyPatienceMs = 2000;


  // The paths of the other spellings of the entry at `path` (the mapped
  // path of system name `name`) in its directory (ListOtherSpellings); a
  // directory that cannot be read stops.
  std::vector<std::string> OtherSpellingsAt(const std::string& name, const std::string& path, Place place);
  // OnlySpellingAtLastLook of `path`.
  bool OnlySpellingAtLastLook(const std::string& path);
  // The path `name` maps to and its other spellings (MapSystemName with
  // them listed), for the run record: none when it cannot be mapped, and
  // nothing stops.
  std::optional<std::pair<std::string, std::vector<std::string>>> SpellingsOf(const std::string& name);
  // The status of the open file; a failure stops naming `op`.
  struct stat Status(const OpenFile& file, Op op, Place place);
  // The status of the entry at `path` (a symbolic link followed), none
  // when there is none or the look fails: for a judgement that holds back
  // when it cannot look. Nothing stops.
  std::optional<struct stat> StatusIfSeen(const std::string& path);
  // The path `name` maps to, none when it cannot be mapped; nothing stops.
  std::optional<std::string> PathIfMapped(const std::string& name);
  // The names of the entries in the directory that holds `path` (the
  // mapped path of `name`); a directory that cannot be read stops naming
  // `op`.
  std::vector<std::string> NamesBeside(const std::string& name, const std::string& path, Op op, Place place);

  // The change mark of the open file (KeptListings::ChangeMark): 0, no
  // proof, where the file system keeps no listings.
  uint64_t ChangeMark(const OpenFile& file);
  // Waits for a change to the entries of directory `dir` (its path) for up
  // to `timeout_ms` (KeptListings::WaitForChange); kUnwatched at once where
  // none is reported, so that the caller polls.
  KeptListings::Wait WaitForChangeIn(const std::string& dir, int timeout_ms);
  const std::string& work_dir() const { return work_dir_; }

  // The path a system name maps to; a name that cannot be mapped stops.
  std::string Map(const std::string& name, Op op, Place place);
  // A name guarded by a lock of ours just taken in its directory, mapped
  // (MapNameUnderLock): its path, and whether the lock's look showed an
  // entry of the name.
  struct LockedName {
    std::string path;
    bool exists = false;
  };
  // Map for a name guarded by such a lock.
  LockedName MapUnderLock(const std::string& name, Op op, Place place);
  // Whether anything but a directory of that name exists. Stops only when
  // a directory on the way cannot be read (an unmapped drive is false).
  bool Exists(const std::string& name, Place place);
  // Whether a regular file is at `path`, the name's mapped path: for a file
  // looked at and then opened or removed under its lock, whose name is
  // mapped once.
  bool RegularFileAt(const std::string& name, const std::string& path, Place place);
  // Whether an entry of any kind is at `path`, the name's mapped path.
  bool AnythingAt(const std::string& name, const std::string& path, Place place);

  // Every open below takes regular files only: a directory, FIFO, socket
  // or device in the file's place stops the run with error 5, and opening
  // one never blocks; so does a symbolic link in the place of a file opened
  // to be written.

  // Opens an existing file, for reading and writing when `writable`.
  OpenFile Open(const std::string& name, bool writable, Place place);
  // Open where anything but a directory of that name exists (Exists), the
  // name resolved once; none where nothing does.
  std::optional<OpenFile> OpenIfPresent(const std::string& name, bool writable, Place place);
  // Opens the file for reading and writing, creating it empty if missing.
  OpenFile OpenOrCreate(const std::string& name, Place place);
  // Creates the file, or empties it when it exists.
  OpenFile Create(const std::string& name, Place place);
  // Creates the file only if no entry of that name exists (no symbolic
  // link followed). Says it was taken, without stopping, when one does; an
  // answer that may mean either is told apart as OpenExclusive does, with
  // `was_taken` the caller's last try.
  ExclusiveCreate CreateExclusive(const std::string& name, Place place, bool was_taken = false);
  // Open, Create and CreateExclusive at `path`, the name's mapped path.
  OpenFile OpenAt(const std::string& name, const std::string& path, bool writable, Place place);
  // OpenAt that never follows a symbolic link in the file's place, even to
  // read, and returns its failure instead of stopping (ENOENT: nothing is
  // there), the file closed again when it is no regular file: for a file
  // of the run's own, which no link stands for (the run lock).
  FileResult<OpenFile> TryOpenWithoutLinkAt(const std::string& name, const std::string& path, bool writable,
                                            Place place);
  OpenFile CreateAt(const std::string& name, const std::string& path, Place place);
  // Open of a name guarded by a lock of ours just taken in its directory
  // (MapUnderLock).
  OpenFile OpenUnderLock(const std::string& name, bool writable, Place place);
  // OpenUnderLock for reading and writing where the file allows that (a
  // regular file in its place, no symbolic link, write access), else for
  // reading only, as OpenUnderLock(name, false) opens it: for a file that
  // is read and may then be written while its lock is still held.
  OpenFile OpenUnderLockWritableIfAllowed(const std::string& name, Place place);
  // `mode`: the new file's, narrowed by the umask.
  ExclusiveCreate CreateExclusiveAt(const std::string& name, const std::string& path, Place place,
                                    bool was_taken = false, mode_t mode = kNewFileMode);
  // CreateExclusiveAt that returns its failure instead of stopping.
  FileResult<ExclusiveCreate> TryCreateExclusiveAt(const std::string& name, const std::string& path, Place place,
                                                   bool was_taken, mode_t mode);
  // PlaceExclusive of `from` under the system name `to`; `from` is closed
  // first, and `to` mapped then (a file another program made meanwhile is
  // found). A failure stops.
  Placing PlaceExclusive(OpenFile& from, const std::string& to, Place place);
  // The same at `to_path`, the mapped path of `to`.
  Placing PlaceExclusiveAt(OpenFile& from, const std::string& to, const std::string& to_path, Place place);

  uint64_t Size(const OpenFile& file, Place place);
  // When the named file was last modified, in seconds since the epoch.
  int64_t ModifiedTime(const std::string& name, Place place);
  // The same of an open file.
  int64_t ModifiedTime(const OpenFile& file, Place place);
  // The absolute path of directory `dir` (relative to the working
  // directory); stops when it is no directory.
  std::string Directory(const std::string& dir, Place place);
  // Reads exactly `n` bytes at `offset`; fewer is error 100.
  void ReadExact(const OpenFile& file, uint64_t offset, void* buffer, size_t n, Place place);
  // Reads up to `n` bytes at `offset`; returns how many there were.
  size_t ReadSome(const OpenFile& file, uint64_t offset, void* buffer, size_t n, Place place);
  FileResult<size_t> TryReadSome(const OpenFile& file, uint64_t offset, void* buffer, size_t n, Place place);
  // Writes all of `data` at `offset`; fewer is error 101.
  void WriteExact(const OpenFile& file, uint64_t offset, const void* data, size_t n, Place place);
  // WriteExact that returns its failure instead of stopping, so that the
  // caller can put the file back first (UndoFailedWrite).
  FileResult<> TryWriteExact(const OpenFile& file, uint64_t offset, const void* data, size_t n, Place place);
  void Truncate(const OpenFile& file, uint64_t length, Place place);
  void Sync(const OpenFile& file, Place place);
  // Sync that returns its failure instead of stopping, for the same reason.
  FileResult<> TrySync(const OpenFile& file, Place place);
  // Syncs the directory that holds the file `name` maps to, so that a name
  // just created there survives a power cut.
  void SyncDirectoryOf(const std::string& name, Place place);
  // The same for `file`, by the path it was opened at (closed since or not).
  void SyncDirectoryOf(const OpenFile& file, Place place);
  void Close(OpenFile& file, Place place);
  // Closes the file if it is open; nothing stops.
  void CloseQuietly(OpenFile& file);
  // Erases the entry at `path`, which system name `name` stands for (a
  // symbolic link itself, not its target); returns false when there is none.
  bool ErasePathIfPresent(const std::string& name, const std::string& path, Place place);
  // Unlinks `path` with the patience for a share that still holds the file
  // (see the constructor) and returns 0 or -errno, never stopping: for the
  // best-effort tidying of a run that is stopping anyway.
  int UnlinkPatiently(const std::string& path);
  // Renames `from` onto `to` with the same patience; 0 or -errno.
  int RenamePatiently(const std::string& from, const std::string& to);
  // Renames the entry at `from` (system name `name`) onto `to` at once,
  // without that patience; the failure is named `op` and returned (EBUSY:
  // a share keeps the open file where it is).
  FileResult<> TryRenameAt(const std::string& name, const std::string& from, const std::string& to, Op op,
                           Place place);
  // Closes `file` if it is open, then erases its entry (ErasePathIfPresent).
  bool Discard(OpenFile& file, Place place);
  // The same without checks (CloseQuietly, UnlinkPatiently).
  void DiscardQuietly(OpenFile& file);

  // Puts `file` back as it stood before a write at `offset` failed, as far
  // as it can: writes back `old`, the bytes that write was to replace, and
  // once they are back cuts the file to `length`, its length before. No
  // call here is checked and none stops the run, because the caller stops
  // with the failed write's own failure, which is the one to report.
  // `sync`: the file is synced once it is cut.
  void UndoFailedWrite(const OpenFile& file, uint64_t offset, std::string_view old, uint64_t length, bool sync);

  // The FirstLine of a text file.
  std::string ReadFirstLine(const OpenFile& file, Place place);

  // The value of `result`; its failure stops the run.
  template <typename T>
  T OrStop(FileResult<T> result) {
    if (!result.ok()) Stop(result.failure());
    return std::move(result.value());
  }
  // The failure stop for `failure`. Its errno is translated by
  // TranslateFileError; a short read is error 100, a short write 101.
  [[noreturn]] void Stop(const FileFailure& failure);

  // The failure stop for a short read (100) or write (101).
  [[noreturn]] void FailShort(int error_number, Op op, Place place, const OpenFile& file);
  // The failure stop for something other than a regular file (error 5).
  [[noreturn]] void FailNotRegular(Op op, Place place, const std::string& name, const std::string& path);

 private:
  // The failure stop for a directory beside `path` that could not be read
  // (errno `err`).
  [[noreturn]] void FailLookup(int err, Op op, Place place, const std::string& name, const std::string& path);
  // The status of the named entry, none when there is no such entry;
  // stops as Exists does. `path`, when given, gets the path it maps to.
  std::optional<struct stat> StatByName(const std::string& name, Place place, std::string* path = nullptr);
  // The failure stop for `error`, met by operation `op` at `place` on the
  // file `name` (mapped to `path`, empty when it could not be mapped): the
  // one place where a failure of a file call ends the run.
  [[noreturn]] void Stop(const FileError& error, Op op, Place place, const std::string& name,
                         const std::string& path);
  // The mapped path; a name that could not be mapped stops.
  std::string PathOrStop(const MappedName& mapped, const std::string& name, Op op, Place place);
  std::optional<struct stat> StatAt(const std::string& name, const std::string& path, Place place);
  // SyncDirectoryOf the file `name` at `path`, its mapped path.
  void SyncDirectoryAt(const std::string& name, const std::string& path, Place place);
  // Opens the mapped `path` with `flags`; stops on failure or when the
  // entry is not a regular file.
  OpenFile OpenChecked(const std::string& name, const std::string& path, int flags, Op op,
                       Place place);
  // OpenChecked that returns its failure, with nothing left open.
  FileResult<OpenFile> TryOpenChecked(const std::string& name, const std::string& path, int flags, Op op,
                                      Place place);
  // `file` (just opened) with its length, once its status shows a regular
  // file; otherwise the failure, with the file closed again.
  FileResult<OpenFile> Opened(OpenFile file, Op op, Place place);

  FileSystem& fs_;
  Console& console_;
  Clock* clock_;
  Environment env_;
  std::string work_dir_;
};

// True when a file (not a directory) of that system name exists, in any
// spelling. A name the file system rejects gives false; a directory on the
// way that cannot be read stops the run at `place`.
inline bool FileExists(Files& files, const CountedString& name, Place place) {
  return files.Exists(name.str(), place);
}

}  // namespace tallyrn
