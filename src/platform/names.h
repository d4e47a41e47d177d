#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallyrn {

class FileSystem;
struct Environment;

// A system file name mapped onto this machine.
struct MappedName {
  std::string path;     // the path to use
  int error = 0;        // 0, or the run's error number when the name cannot be mapped
  std::string problem;  // why it cannot be mapped, for the detail line
  // The error is a directory that could not be read or searched (rather
  // than a drive letter without its variable).
  bool lookup_failed = false;
  // Whether the listing the lookup read (or a test of a spelling) showed an
  // entry of the name, in any spelling.
  bool exists = false;
  // With `list_spellings`: the paths of the other entries whose last
  // component is a case variant of the one chosen, in byte order.
  std::vector<std::string> other_spellings;
};

// Maps a system (DOS) name onto a path. "\" and "/" both separate
// directories. Each component is looked up in its directory so that a name
// names one file whatever spelling is asked for: the all-upper spelling
// when it exists (of all case variants it comes first in byte order, and it
// is what DOS programs create), else the first case-insensitive match in
// byte order, else the spelling as given (what a created file is called).
// A directory that cannot be read or searched fails the name with that
// error. "X:" maps through TALLYRN_DRIVE_X; without that variable the name
// fails as a missing directory (error 3). An absolute POSIX path stands as
// it is; anything else is relative to `work_dir`.
MappedName MapSystemName(std::string_view name, const std::string& work_dir,
                         const Environment& env, FileSystem& fs, bool list_spellings = false);

// MapSystemName of a name whose directory a lock of ours has just looked
// at (its look after the lock file was made): the listings are taken as
// that look left them, without another look at the directory, since no
// program that keeps to the locks changes the name while the lock is held.
// Where that directory is gone, the name is looked up afresh.
MappedName MapNameUnderLock(std::string_view name, const std::string& work_dir, const Environment& env,
                            FileSystem& fs);

// The directory that holds `path` ("." for a bare name).
std::string DirectoryOf(const std::string& path);

// A path given on a command line as this machine reads it: an absolute one
// as it stands, any other under `base` (the directory the program started in).
std::string PathFrom(const std::string& base, const std::string& path);

// The names in the directory of `path`, other than its last component
// itself, that differ from it only in the case of "a" to "z", as paths in
// byte order.
struct OtherSpellings {
  int err = 0;                     // -errno when the directory cannot be read, else 0
  std::vector<std::string> paths;  // none when it cannot
};
OtherSpellings ListOtherSpellings(const std::string& path, FileSystem& fs);

// Whether the entry at `path` is the only spelling of its name in the
// directory its path led to at the last look there, which a lock of ours
// just taken in that directory made: false when the path led elsewhere
// (the entry is not there), the entry is gone, or another spelling is there
// too. Answered from that look where listings are kept, else by a look now.
bool OnlySpellingAtLastLook(const std::string& path, FileSystem& fs);

// Why a lookup in directory `dir` failed with errno `err`, for the detail line.
std::string LookupProblem(int err, const std::string& dir);

// The variable that maps drive `letter` ("TALLYRN_DRIVE_C").
std::string DriveVariable(char letter);

// True when `a` and `b` are equal with "a" to "z" folded onto "A" to "Z".
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace tallyrn
