/*
 * Gives the run its file operations: a system name is mapped to a path with the work directory and
 * environment, and the path or an open descriptor then goes to the FileSystem, whose calls report
 * failure as -errno. The Try methods hand a failure back as a FileFailure, while their plain
 * counterparts pass the same result through OrStop. Stop turns a failure into an error number and
 * a detail line and calls FailureStop, which does not return, so the code after a Stop relies on
 * success. An OpenFile carries its name and path beside the descriptor so that later failures can
 * name the file, and a descriptor of -1 marks it closed.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file_system.h"
#include "platform/names.h"
#include "platform/safe_text.h"

namespace tallyrn {
namespace {

// Builds the one-line detail of a failure stop. Opening "A.DAT" mapped to /m/a.dat with the reason
// "No such file" gives: tallyrn: open "A.DAT" (/m/a.dat): No such file.
std::string Detail(Op op, const std::string& name, const std::string& path,
                   const std::string& reason) {
  // Names, paths and what the system says of them come from the module's
  // files, so they are escaped here: a line feed in one then stays inside
  // the line.
  std::string line = std::string("tallyrn: ") + OpName(op) + " \"" + EscapeUnsafeBytes(name) + "\"";
  // PathOrStop and StatByName pass an empty path for a name that could not be mapped; the brackets
  // are then left out.
  if (!path.empty()) line += " (" + EscapeUnsafeBytes(path) + ")";
  return line + ": " + EscapeUnsafeBytes(reason);
}

// A user's name, or its number where the system knows no name for it.
std::string UserName(uid_t uid) {
  // The name found points into `buffer`, so it has to be copied into the returned string before
  // the function ends. A missing entry returns 0 with `found` still null, which is why both are
  // tested; an entry too long for the buffer fails with ERANGE and also falls back to the number.
  struct passwd entry, *found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

// The group's counterpart of UserName, with the same fallback to the number.
std::string GroupName(gid_t gid) {
  struct group entry, *found = nullptr;
  char buffer[4096];
  if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->gr_name;
  return std::to_string(gid);
}

// Whose file or directory (when the file is not there) kept the run from
// `path`, and who the run is: a module's files made by a run of another
// user (root's by hand) are the common cause.
std::string OwnerNote(const std::string& path, FileSystem& fs) {
  // The look does not follow a link in the last component, so for a symbolic link the note tells
  // the link's own owner. Any failure of that look moves on to the directory, and if that cannot
  // be seen either the note is empty and the system's reason stands alone.
  struct stat st;
  std::string what = "the file";
  if (fs.StatLink(path, &st) != 0) {
    what = "its directory " + DirectoryOf(path);
    if (fs.StatPath(DirectoryOf(path), &st) != 0) return "";
  }
  char mode[8];
  // The mask drops the file type and keeps the permission, set-id and sticky bits: a st_mode of
  // 0100644 is shown as 0644. Four octal digits and the terminator fit the buffer.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  // The advice is given only when another user owns the file; where the run's own user does,
  // changing users is not the answer.
  const std::string remedy = st.st_uid != geteuid() ? ": run the night as the user that owns the module's files" : "";
  return " (" + what + " belongs to " + UserName(st.st_uid) + ":" + GroupName(st.st_gid) + ", mode " + mode +
         ", and this run is user " + UserName(geteuid()) + remedy + ")";
}

}  // namespace

// Takes a positive errno. The directory is looked at for ENOENT alone, to tell the two numbers
// apart: for /m/x/a.dat the result is 3 when /m/x is absent or no directory, and 2 when it is
// there. The look comes after the failed call, so it describes the directory as it is now.
FileError TranslateFileError(int err, Direction direction, const std::string& path, FileSystem& fs) {
  struct stat st;
  const bool dir_missing =
      err == ENOENT && (fs.StatPath(DirectoryOf(path), &st) != 0 || !S_ISDIR(st.st_mode));
  FileError error{ErrorNumberFor(err, direction, dir_missing), SystemErrorText(err)};
  if (dir_missing) error.reason += " (a directory of the path is missing)";
  // EROFS gets the same error number as these two but no note, since ownership has no part in it.
  if (err == EACCES || err == EPERM) error.reason += OwnerNote(path, fs);
  return error;
}

// Returns a positive errno or 0, unlike the FileSystem calls with their -errno. Symbolic links are
// followed, so a link to a directory passes.
int DirectoryErrno(const std::string& path, FileSystem& fs) {
  struct stat st;
  const int rc = fs.StatPath(path, &st);
  if (rc < 0) return -rc;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// The mapping brings its own number and words, so no errno is translated here.
FileError UnmappedError(const MappedName& mapped) { return {mapped.error, mapped.problem}; }

// The same number that ErrorNumberFor gives EISDIR and ENXIO, so a directory or device in a file's
// place gets one number however it was noticed.
FileError NotRegularError() { return {kErrorAccessDenied, "not a regular file"}; }

// An ENOENT here means that the directory asked for is itself missing, which is number 3.
// TranslateFileError would look at its parent instead and, finding that, answer 2.
FileError DirectoryError(int err, const std::string& path, FileSystem& fs) {
  if (err == ENOENT) return {kErrorPathNotFound, SystemErrorText(ENOENT) + " (the directory is missing)"};
  return TranslateFileError(err, Direction::kOther, path, fs);
}

namespace {

// Only a failure with cause kErrno uses `err` and `direction`; the other causes have fixed words
// and numbers. The translation may look at the file system again, so it should run while the path
// still shows what went wrong.
FileError WordedError(const FileFailure& failure, FileSystem& fs) {
  switch (failure.cause) {
    case FileFailure::Cause::kShortRead: return {kErrorShortRead, "the file ends inside a record"};
    case FileFailure::Cause::kShortWrite: return {kErrorShortWrite, "fewer bytes reached the disk than were written"};
    case FileFailure::Cause::kNotRegular: return NotRegularError();
    case FileFailure::Cause::kErrno: break;
  }
  return TranslateFileError(failure.err, failure.direction, failure.path, fs);
}

// Errors that a network share may give for the create of a name that is already there, in place of
// EEXIST; alone they do not prove it, so OpenExclusive looks at the path too.
bool MayMeanTaken(int err) { return err == EPERM || err == EIO; }

// Link errors after which PlaceExclusive goes on to the exclusive rename. Linux reports EPERM for
// a file system without hard links.
bool NoHardLinks(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

// Rename errors that mean the one-step form is not supported, as opposed to a rename that was
// tried and failed.
bool NoExclusiveRename(int err) { return err == EINVAL || err == EOPNOTSUPP || err == ENOSYS; }

// Calls `call` until it answers other than EBUSY, or Files::kBusyPatienceMs
// have passed on `clock` (none: at once).
template <typename Call>
int WhileBusy(Clock* clock, Call call) {
  // Only the pauses count towards the patience, not the time spent in the calls. The call is made
  // once at least and again after each pause: were the patience 50 ms, a path that stays busy
  // would get five pauses and six calls, and the last -EBUSY would be returned.
  constexpr int kPauseMs = 10;
  int rc = call();
  for (int waited = 0; rc == -EBUSY && clock != nullptr && waited < Files::kBusyPatienceMs; waited += kPauseMs) {
    clock->WaitMs(kPauseMs);
    rc = call();
  }
  return rc;
}

}  // namespace

// Returns a descriptor, -EEXIST when the name is taken, or another -errno. There are at most two
// creates: with `was_taken` true, an EPERM and an empty look lead to a second create, and a second
// EPERM with nothing there is returned as it is. With `was_taken` false the first such answer is
// final.
int OpenExclusive(FileSystem& fs, const std::string& path, int flags, mode_t mode, bool was_taken) {
  for (bool again = was_taken;; again = false) {
    const int fd = fs.Open(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    // EEXIST is "taken" without a look, as the caller tries again in any
    // case (on a share that folds case it may stand for another spelling,
    // which the caller's next lookup of the name finds).
    if (fd >= 0 || !MayMeanTaken(-fd)) return fd;
    // Our create made nothing, so an entry the look finds is another's.
    struct stat st;
    if (fs.StatPath(path, &st) == 0) return -EEXIST;
    // When the name was taken at the last try and is gone now, its holder
    // most likely released it between the create and the look, so the
    // create is tried once more. Otherwise the error means what it says.
    if (!again) return fd;
  }
}

// Test `err` before `placing`, because a failure carries kPlaced as well. A placing by link leaves
// the file its old name `from` beside `to`, while one by rename takes the old name away, so
// whoever clears up `from` must accept that it may be gone.
PlaceOutcome PlaceExclusive(FileSystem& fs, const std::string& from, const std::string& to) {
  int rc = fs.Link(from, to);
  if (rc == 0) return {Placing::kPlaced};
  if (rc == -EEXIST) return {Placing::kTaken};
  if (!NoHardLinks(-rc)) return {Placing::kPlaced, rc};
  rc = fs.RenameNoReplace(from, to);
  if (rc == 0) return {Placing::kPlaced};
  if (rc == -EEXIST) return {Placing::kTaken};
  // Neither way is available here; nothing has been linked or renamed, and the caller has to
  // choose another way.
  if (NoExclusiveRename(-rc)) return {Placing::kNoOneStep};
  return {Placing::kPlaced, rc};
}

std::vector<std::string> Files::OtherSpellingsAt(const std::string& name, const std::string& path, Place place) {
  OtherSpellings others = ListOtherSpellings(path, fs_);
  if (others.err < 0) FailLookup(-others.err, Op::kOpen, place, name, path);
  // A member of a local struct is not moved by a plain return, so the move spares a copy of the
  // list.
  return std::move(others.paths);
}

// The qualifier is needed: inside the class the bare name finds this method and hides the free
// function.
bool Files::OnlySpellingAtLastLook(const std::string& path) { return tallyrn::OnlySpellingAtLastLook(path, fs_); }

// A failed lookup and an unusable name both give nullopt, so an empty answer does not prove that
// the name has no file.
std::optional<std::pair<std::string, std::vector<std::string>>> Files::SpellingsOf(const std::string& name) {
  MappedName mapped = MapSystemName(name, work_dir_, env_, fs_, true);
  if (mapped.error != 0) return std::nullopt;
  return std::pair{std::move(mapped.path), std::move(mapped.other_spellings)};
}

// `op` does not change what is called, only which operation a failure names: Size passes kSize,
// ModifiedTime passes kOpen.
struct stat Files::Status(const OpenFile& file, Op op, Place place) {
  struct stat st {};
  if (const int rc = fs_.StatFd(file.fd, &st); rc < 0) {
    Stop({.op = op, .place = place, .name = file.name, .path = file.path, .err = -rc, .direction = Direction::kRead});
  }
  return st;
}

// Any failure gives nullopt, a refusal included, so this is no proof of absence; StatAt makes that
// distinction.
std::optional<struct stat> Files::StatusIfSeen(const std::string& path) {
  struct stat st {};
  if (fs_.StatPath(path, &st) != 0) return std::nullopt;
  return st;
}

// The quiet counterpart of Map: nullopt where Map would end the run.
std::optional<std::string> Files::PathIfMapped(const std::string& name) {
  MappedName mapped = MapSystemName(name, work_dir_, env_, fs_);
  if (mapped.error != 0) return std::nullopt;
  return std::move(mapped.path);
}

// The names come unsorted and include the file's own if it is there.
std::vector<std::string> Files::NamesBeside(const std::string& name, const std::string& path, Op op, Place place) {
  std::vector<std::string> names;
  if (const int rc = fs_.ListDirectory(DirectoryOf(path), &names); rc < 0) FailLookup(-rc, op, place, name, path);
  return names;
}

// Where no listings are kept the mark is 0, which proves nothing: two marks of 0 must not be taken
// for an unchanged file.
uint64_t Files::ChangeMark(const OpenFile& file) {
  KeptListings* kept = fs_.Listings();
  return kept != nullptr ? kept->ChangeMark(file.fd) : 0;
}

// Without kept listings this returns kUnwatched at once, without waiting `timeout_ms`, so a caller
// that loops has to pause by itself.
KeptListings::Wait Files::WaitForChangeIn(const std::string& dir, int timeout_ms) {
  KeptListings* kept = fs_.Listings();
  return kept != nullptr ? kept->WaitForChange(dir, timeout_ms) : KeptListings::Wait::kUnwatched;
}

// The file system is held by reference and must outlive this object. `clock` may be null; calls
// that find a path busy are then not repeated.
Files::Files(FileSystem& fs, Console& console, Environment env, std::string work_dir, Clock* clock)
    : fs_(fs), console_(console), clock_(clock), env_(std::move(env)), work_dir_(std::move(work_dir)) {}

// Only EBUSY is waited out; any other answer is returned from the first call that gives it, as 0
// or -errno.
int Files::UnlinkPatiently(const std::string& path) {
  return WhileBusy(clock_, [&] { return fs_.Unlink(path); });
}

int Files::RenamePatiently(const std::string& from, const std::string& to) {
  return WhileBusy(clock_, [&] { return fs_.Rename(from, to); });
}

std::string Files::Map(const std::string& name, Op op, Place place) {
  return PathOrStop(MapSystemName(name, work_dir_, env_, fs_), name, op, place);
}

Files::LockedName Files::MapUnderLock(const std::string& name, Op op, Place place) {
  const MappedName mapped = MapNameUnderLock(name, work_dir_, env_, fs_);
  return {PathOrStop(mapped, name, op, place), mapped.exists};
}

// The message has no path, as the mapping that failed is what would have given one.
std::string Files::PathOrStop(const MappedName& mapped, const std::string& name, Op op, Place place) {
  if (mapped.error != 0) Stop(UnmappedError(mapped), op, place, name, "");
  return mapped.path;
}

// Returns nullopt for an empty name, a name that cannot be mapped and a file that is not there.
// `path`, if given, is set as soon as the name is mapped, even when no file is found, and is left
// alone before that.
std::optional<struct stat> Files::StatByName(const std::string& name, Place place, std::string* path) {
  if (name.empty()) return std::nullopt;
  MappedName mapped = MapSystemName(name, work_dir_, env_, fs_);
  // Tested before the general error: a lookup that failed says nothing about the file, and in the
  // other order it would pass for an absent one.
  if (mapped.lookup_failed) Stop(UnmappedError(mapped), Op::kOpen, place, name, "");
  if (mapped.error != 0) return std::nullopt;
  if (path != nullptr) *path = mapped.path;
  return StatAt(name, mapped.path, place);
}

// Looks through symbolic links, so a link whose target is missing counts as absent.
std::optional<struct stat> Files::StatAt(const std::string& name, const std::string& path, Place place) {
  struct stat st;
  const int rc = fs_.StatPath(path, &st);
  // Only "not there" is an answer; a failed look is no reason to take a
  // file for absent (and, say, run without its configuration).
  if (rc < 0 && rc != -ENOENT && rc != -ENOTDIR) {
    Stop({.op = Op::kOpen, .place = place, .name = name, .path = path, .err = -rc, .direction = Direction::kRead});
  }
  if (rc != 0) return std::nullopt;
  return st;
}

// A directory counts as absent, but a FIFO or device counts as present; RegularFileAt is the
// stricter test.
bool Files::Exists(const std::string& name, Place place) {
  const std::optional<struct stat> st = StatByName(name, place);
  return st.has_value() && !S_ISDIR(st->st_mode);
}

bool Files::RegularFileAt(const std::string& name, const std::string& path, Place place) {
  const std::optional<struct stat> st = StatAt(name, path, place);
  return st.has_value() && S_ISREG(st->st_mode);
}

// Directories count here, unlike in Exists, so this tells whether the path is occupied at all.
bool Files::AnythingAt(const std::string& name, const std::string& path, Place place) {
  return StatAt(name, path, place).has_value();
}

void Files::Stop(const FileError& error, Op op, Place place, const std::string& name, const std::string& path) {
  FailureStop(console_, error.number, op, place, Detail(op, name, path, error.reason));
}

void Files::Stop(const FileFailure& failure) {
  Stop(WordedError(failure, fs_), failure.op, failure.place, failure.name, failure.path);
}

// Any number but kErrorShortRead is told as a short write. No errno goes with it, since the
// transfer ended early without an error.
void Files::FailShort(int error_number, Op op, Place place, const OpenFile& file) {
  const auto cause = error_number == kErrorShortRead ? FileFailure::Cause::kShortRead : FileFailure::Cause::kShortWrite;
  Stop(FileFailure{op, place, file.name, file.path, cause});
}

// What failed is the listing of the directory, so the reason is worded for the directory while the
// message still names the file. The read direction makes an EIO number 100.
void Files::FailLookup(int err, Op op, Place place, const std::string& name, const std::string& path) {
  Stop({ErrorNumberFor(err, Direction::kRead, false), LookupProblem(err, DirectoryOf(path))}, op, place, name, path);
}

void Files::FailNotRegular(Op op, Place place, const std::string& name, const std::string& path) {
  Stop({.op = op, .place = place, .name = name, .path = path, .cause = FileFailure::Cause::kNotRegular});
}

OpenFile Files::OpenChecked(const std::string& name, const std::string& path, int flags, Op op,
                            Place place) {
  return OrStop(TryOpenChecked(name, path, flags, op, place));
}

FileResult<OpenFile> Files::TryOpenChecked(const std::string& name, const std::string& path, int flags, Op op,
                                           Place place) {
  // Without O_NONBLOCK a FIFO in the file's place would block the open for
  // good; on a regular file the flag changes nothing. A file the run writes
  // is never reached through a symbolic link in its place: the write would
  // land wherever the link points, outside the module or the host game.
  const bool writes = (flags & (O_RDWR | O_WRONLY | O_CREAT)) != 0;
  int fd = fs_.Open(path, flags | O_NONBLOCK | (writes ? O_NOFOLLOW : 0), (flags & O_CREAT) != 0 ? kNewFileMode : 0);
  // These answers mean that something other than a regular file is in the way, such as a socket, a
  // directory or, for a writer, a symbolic link. On a read, ELOOP keeps its errno, so the caller
  // of TryOpenWithoutLinkAt receives it in `err`.
  if (fd == -ENXIO || fd == -EISDIR || (writes && fd == -ELOOP)) {
    return FileFailure{.op = op, .place = place, .name = name, .path = path, .cause = FileFailure::Cause::kNotRegular};
  }
  // A failed open counts as a read: opening a file that is there is the
  // start of reading it.
  if (fd < 0) {
    // The direction matters for EIO, for instance: it becomes 100 for an open and 101 for a
    // create.
    return FileFailure{.op = op, .place = place, .name = name, .path = path, .err = -fd,
                       .direction = op == Op::kOpen ? Direction::kRead : Direction::kWrite};
  }
  return Opened(OpenFile{fd, name, path, 0, writes}, op, place);
}

// Takes over the descriptor and gives it back only on success. The check uses the descriptor
// instead of the path, so it judges the file that was really opened, even if the path has since
// been given to another. It is needed after a successful open too, as a directory opens for
// reading without error.
FileResult<OpenFile> Files::Opened(OpenFile file, Op op, Place place) {
  struct stat st {};
  FileFailure failure{.op = Op::kSize, .place = place, .name = file.name, .path = file.path};
  if (const int rc = fs_.StatFd(file.fd, &st); rc < 0) {
    failure.err = -rc;
    failure.direction = Direction::kRead;
  } else if (!S_ISREG(st.st_mode)) {
    failure.op = op;
    failure.cause = FileFailure::Cause::kNotRegular;
  } else {
    file.size_at_open = static_cast<uint64_t>(st.st_size);
    return file;
  }
  // The failure carries no descriptor, so it would leak if it were not closed here.
  CloseQuietly(file);
  return failure;
}

OpenFile Files::Open(const std::string& name, bool writable, Place place) {
  return OpenAt(name, Map(name, Op::kOpen, place), writable, place);
}

// A file that goes away between the look and the open is a failed open, not nullopt.
std::optional<OpenFile> Files::OpenIfPresent(const std::string& name, bool writable, Place place) {
  std::string path;
  const std::optional<struct stat> st = StatByName(name, place, &path);
  if (!st.has_value() || S_ISDIR(st->st_mode)) return std::nullopt;
  return OpenAt(name, path, writable, place);
}

OpenFile Files::OpenAt(const std::string& name, const std::string& path, bool writable, Place place) {
  return OpenChecked(name, path, writable ? O_RDWR : O_RDONLY, Op::kOpen, place);
}

// Adds the refusal of a link for reading too; for writing TryOpenChecked refuses one already.
FileResult<OpenFile> Files::TryOpenWithoutLinkAt(const std::string& name, const std::string& path, bool writable,
                                                 Place place) {
  return TryOpenChecked(name, path, (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW, Op::kOpen, place);
}

OpenFile Files::OpenUnderLock(const std::string& name, bool writable, Place place) {
  return OpenAt(name, MapUnderLock(name, Op::kOpen, place).path, writable, place);
}

OpenFile Files::OpenUnderLockWritableIfAllowed(const std::string& name, Place place) {
  const std::string path = MapUnderLock(name, Op::kOpen, place).path;
  // This try is quiet: whatever keeps the file from being opened for
  // writing is left for the open for reading to meet, as it would have met
  // it without this try.
  const int fd = fs_.Open(path, O_RDWR | O_NONBLOCK | O_NOFOLLOW, 0);
  // Only the open itself is quiet. Once it succeeds, a file that cannot be examined or is not
  // regular is a failure as in any other open.
  if (fd >= 0) return OrStop(Opened(OpenFile{fd, name, path, 0, true}, Op::kOpen, place));
  // A symbolic link, refused by the try above, is followed here, because an open for reading may
  // go through one.
  return OpenAt(name, path, false, place);
}

// Keeps what the file holds, unlike Create, which empties it; `size_at_open` tells how much was
// there.
OpenFile Files::OpenOrCreate(const std::string& name, Place place) {
  return OpenChecked(name, Map(name, Op::kCreate, place), O_RDWR | O_CREAT, Op::kCreate, place);
}

OpenFile Files::Create(const std::string& name, Place place) {
  return CreateAt(name, Map(name, Op::kCreate, place), place);
}

OpenFile Files::CreateAt(const std::string& name, const std::string& path, Place place) {
  // The file is emptied only once it is known to be a regular file, since
  // O_TRUNC on a device would act on the device.
  OpenFile file = OpenChecked(name, path, O_RDWR | O_CREAT, Op::kCreate, place);
  Truncate(file, 0, place);
  // Opened recorded the size before the file was emptied, so a file that had 512 bytes would still
  // claim them.
  file.size_at_open = 0;
  return file;
}

ExclusiveCreate Files::CreateExclusive(const std::string& name, Place place, bool was_taken) {
  return CreateExclusiveAt(name, Map(name, Op::kCreate, place), place, was_taken);
}

ExclusiveCreate Files::CreateExclusiveAt(const std::string& name, const std::string& path, Place place,
                                         bool was_taken, mode_t mode) {
  return OrStop(TryCreateExclusiveAt(name, path, place, was_taken, mode));
}

FileResult<ExclusiveCreate> Files::TryCreateExclusiveAt(const std::string& name, const std::string& path,
                                                        Place place, bool was_taken, mode_t mode) {
  const int fd = OpenExclusive(fs_, path, O_RDWR, mode, was_taken);
  // A taken name is an answer, not a failure. Its OpenFile has no descriptor, so test the flag
  // before using it.
  if (fd == -EEXIST) return ExclusiveCreate{true, OpenFile{-1, name, path}};
  if (fd < 0) {
    return FileFailure{.op = Op::kCreate, .place = place, .name = name, .path = path, .err = -fd,
                       .direction = Direction::kWrite};
  }
  // O_EXCL succeeds only when this call made the file, so the check for a regular file in Opened
  // is not needed.
  return ExclusiveCreate{false, OpenFile{fd, name, path, 0, true}};
}

Placing Files::PlaceExclusive(OpenFile& from, const std::string& to, Place place) {
  // Closed before `to` is mapped or made: a write error that shows only at the close ends the run
  // before the file gets its new name.
  if (from.fd >= 0) Close(from, place);
  return PlaceExclusiveAt(from, to, Map(to, Op::kCreate, place), place);
}

Placing Files::PlaceExclusiveAt(OpenFile& from, const std::string& to, const std::string& to_path, Place place) {
  // Does nothing when PlaceExclusive has closed the file already, as Close leaves -1 behind.
  if (from.fd >= 0) Close(from, place);
  const PlaceOutcome placed = tallyrn::PlaceExclusive(fs_, from.path, to_path);
  if (placed.err < 0) {
    Stop({.op = Op::kCreate, .place = place, .name = to, .path = to_path, .err = -placed.err,
          .direction = Direction::kWrite});
  }
  return placed.placing;
}

// Asks the system each time, so it includes growth since the open, which `size_at_open` does not.
uint64_t Files::Size(const OpenFile& file, Place place) {
  return static_cast<uint64_t>(Status(file, Op::kSize, place).st_size);
}

// Whole seconds since the epoch, for whatever the name leads to now; an absent file ends the run.
// The overload for an open file asks its descriptor and so stays with that file even after a
// rename.
int64_t Files::ModifiedTime(const std::string& name, Place place) {
  std::string path = Map(name, Op::kOpen, place);
  struct stat st;
  if (const int rc = fs_.StatPath(path, &st); rc < 0) {
    Stop({.op = Op::kOpen, .place = place, .name = name, .path = path, .err = -rc, .direction = Direction::kRead});
  }
  return st.st_mtime;
}

int64_t Files::ModifiedTime(const OpenFile& file, Place place) { return Status(file, Op::kOpen, place).st_mtime; }

// Only checks the directory and returns its path. The process's own working directory stays as it
// is, although a failure names kChangeDirectory.
std::string Files::Directory(const std::string& dir, Place place) {
  const std::string path = PathFrom(work_dir_, dir);
  if (const int err = DirectoryErrno(path, fs_); err != 0) {
    Stop(DirectoryError(err, path, fs_), Op::kChangeDirectory, place, dir, path);
  }
  return path;
}

size_t Files::ReadSome(const OpenFile& file, uint64_t offset, void* buffer, size_t n,
                       Place place) {
  return OrStop(TryReadSome(file, offset, buffer, n, place));
}

// ReadAt repeats partial reads, so a count below `n` means the end of the file, and 0 an offset at
// or past it.
FileResult<size_t> Files::TryReadSome(const OpenFile& file, uint64_t offset, void* buffer, size_t n, Place place) {
  const ssize_t got = fs_.ReadAt(file.fd, buffer, n, static_cast<off_t>(offset));
  if (got < 0) {
    return FileFailure{.op = Op::kRead, .place = place, .name = file.name, .path = file.path,
                       .err = static_cast<int>(-got), .direction = Direction::kRead};
  }
  return static_cast<size_t>(got);
}

void Files::ReadExact(const OpenFile& file, uint64_t offset, void* buffer, size_t n,
                      Place place) {
  // With `n` at 128 and only 40 bytes left after `offset`, 40 come back and the run ends with a
  // short read; `buffer` then holds a partial record.
  if (ReadSome(file, offset, buffer, n, place) != n) FailShort(kErrorShortRead, Op::kRead, place, file);
}

void Files::WriteExact(const OpenFile& file, uint64_t offset, const void* data, size_t n,
                       Place place) {
  OrStop(TryWriteExact(file, offset, data, n, place));
}

FileResult<> Files::TryWriteExact(const OpenFile& file, uint64_t offset, const void* data, size_t n,
                                  Place place) {
  const ssize_t put = fs_.WriteAt(file.fd, data, n, static_cast<off_t>(offset));
  // WriteAt may have moved some bytes before the call that failed, so the file can hold part of
  // the data; UndoFailedWrite can put the old bytes back.
  if (put < 0) {
    return FileFailure{.op = Op::kWrite, .place = place, .name = file.name, .path = file.path,
                       .err = static_cast<int>(-put), .direction = Direction::kWrite};
  }
  // The write stopped without an errno, so the failure is told by its cause.
  if (static_cast<size_t>(put) != n) {
    return FileFailure{.op = Op::kWrite, .place = place, .name = file.name, .path = file.path,
                       .cause = FileFailure::Cause::kShortWrite};
  }
  return {};
}

FileResult<> Files::TrySync(const OpenFile& file, Place place) {
  const int rc = fs_.Sync(file.fd);
  if (rc < 0) {
    return FileFailure{.op = Op::kSync, .place = place, .name = file.name, .path = file.path, .err = -rc,
                       .direction = Direction::kWrite};
  }
  return {};
}

// Puts back `old`, the bytes that were at `offset`, and the old `length`. For 128 bytes written at
// 936 in a file of 1000, `old` is the last 64 bytes: they are rewritten and the file is cut to
// 1000. For a pure append `old` is empty and only the cut is made. It works as far as it can and
// reports nothing, which leaves the first failure to the caller.
void Files::UndoFailedWrite(const OpenFile& file, uint64_t offset, std::string_view old, uint64_t length,
                            bool sync) {
  if (!old.empty()) {
    const ssize_t put = fs_.WriteAt(file.fd, old.data(), old.size(), static_cast<off_t>(offset));
    // The file is cut to its old length only once its old bytes are back:
    // left as the failed write made it, it shows that write torn, which the
    // next run recognises and puts right.
    if (put < 0 || static_cast<size_t>(put) != old.size()) return;
  }
  fs_.Truncate(file.fd, static_cast<off_t>(length));
  // Last, so that it covers both the restored bytes and the cut.
  if (sync) fs_.Sync(file.fd);
}

void Files::Truncate(const OpenFile& file, uint64_t length, Place place) {
  if (const int rc = fs_.Truncate(file.fd, static_cast<off_t>(length)); rc < 0) {
    Stop({.op = Op::kTruncate, .place = place, .name = file.name, .path = file.path, .err = -rc,
          .direction = Direction::kWrite});
  }
}

void Files::Sync(const OpenFile& file, Place place) { OrStop(TrySync(file, place)); }

// A new or renamed entry is part of the directory, and syncing the file alone need not bring it to
// disk. The overload for an open file uses the path it was opened by and maps nothing again.
void Files::SyncDirectoryOf(const std::string& name, Place place) {
  SyncDirectoryAt(name, Map(name, Op::kSync, place), place);
}

void Files::SyncDirectoryOf(const OpenFile& file, Place place) { SyncDirectoryAt(file.name, file.path, place); }

void Files::SyncDirectoryAt(const std::string& name, const std::string& path, Place place) {
  const std::string dir = DirectoryOf(path);
  // The directory's own system name, for the detail line.
  const size_t separator = name.find_last_of("\\/");
  // Either separator ends the directory part: "SHOP\A.DAT" is reported as "SHOP", and a plain
  // "A.DAT" as ".". O_DIRECTORY makes the open fail on anything that is not a directory.
  OpenFile file{fs_.Open(dir, O_RDONLY | O_DIRECTORY, 0), separator == std::string::npos ? "." : name.substr(0, separator),
                dir};
  if (file.fd < 0) {
    Stop({.op = Op::kOpen, .place = place, .name = file.name, .path = dir, .err = -file.fd,
          .direction = Direction::kRead});
  }
  Sync(file, place);
  Close(file, place);
}

void Files::Close(OpenFile& file, Place place) {
  const int rc = fs_.Close(file.fd);
  // Cleared before a possible Stop, since the descriptor is released even when the close fails,
  // and a second close could hit an unrelated file that has been given the same number.
  file.fd = -1;
  if (rc < 0) {
    Stop({.op = Op::kClose, .place = place, .name = file.name, .path = file.path, .err = -rc,
          .direction = Direction::kWrite});
  }
}

// May be called on a file that is closed already, and may be repeated.
void Files::CloseQuietly(OpenFile& file) {
  if (file.fd >= 0) fs_.Close(file.fd);
  file.fd = -1;
}

// Returns whether there was still a file to erase: false is normal after a placing by rename,
// which takes the old name away.
bool Files::Discard(OpenFile& file, Place place) {
  if (file.fd >= 0) Close(file, place);
  return ErasePathIfPresent(file.name, file.path, place);
}

// For clearing up where another failure matters more: errors are dropped, though a busy path is
// still waited for.
void Files::DiscardQuietly(OpenFile& file) {
  CloseQuietly(file);
  UnlinkPatiently(file.path);
}

// Makes one try, without the wait of RenamePatiently, so EBUSY comes back at once. The failure
// names `from`, not `to`.
FileResult<> Files::TryRenameAt(const std::string& name, const std::string& from, const std::string& to, Op op,
                                Place place) {
  if (const int rc = fs_.Rename(from, to); rc < 0) {
    return FileFailure{.op = op, .place = place, .name = name, .path = from, .err = -rc,
                       .direction = Direction::kWrite};
  }
  return {};
}

// Only ENOENT counts as already gone; ENOTDIR, which StatAt takes for absent, ends the run here.
bool Files::ErasePathIfPresent(const std::string& name, const std::string& path, Place place) {
  int rc = UnlinkPatiently(path);
  if (rc == -ENOENT) return false;
  // Linux answers EISDIR to the unlink of a directory, which is then told as not a regular file.
  if (rc == -EISDIR) FailNotRegular(Op::kErase, place, name, path);
  if (rc < 0) {
    Stop({.op = Op::kErase, .place = place, .name = name, .path = path, .err = -rc, .direction = Direction::kOther});
  }
  return true;
}

// One read is enough, as the buffer holds more than the 255 characters that FirstLine keeps; an
// empty file gives an empty line.
std::string Files::ReadFirstLine(const OpenFile& file, Place place) {
  char buffer[256];
  const size_t got = ReadSome(file, 0, buffer, sizeof buffer, place);
  return FirstLine(std::string_view(buffer, got));
}

std::string FirstLine(std::string_view text) {
  // Without a line end the search gives npos, the largest size_t, so the minimum is the whole
  // text. "ABC\r\nDEF" gives "ABC", a text that starts with a line end gives "", and 300
  // characters without one are cut to 255.
  const size_t end = std::min(text.find_first_of("\r\n"), text.size());
  return std::string(text.substr(0, std::min<size_t>(end, 255)));
}

}  // namespace tallyrn
