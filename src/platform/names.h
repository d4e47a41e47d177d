#pragma once

#include <string>
#include <string_view>

namespace tallyrn {

class FileSystem;
struct Environment;

// A system file name mapped onto this machine.
struct MappedName {
  std::string path;     // the path to use
  int error = 0;        // 0, or the run's error number when the name cannot be mapped
  std::string problem;  // why it cannot be mapped, for the detail line
};

// Maps a system (DOS) name onto a path. "\" and "/" both separate
// directories. Each component is looked up in its directory: the exact
// spelling if it exists, else the first case-insensitive match in byte
// order, else the spelling as given (what a created file is called).
// "X:" maps through TALLYRN_DRIVE_X; without that variable the name fails
// as a missing directory (error 3). An absolute POSIX path stands as it is;
// anything else is relative to `work_dir`.
MappedName MapSystemName(std::string_view name, const std::string& work_dir,
                         const Environment& env, FileSystem& fs);

// The variable that maps drive `letter` ("TALLYRN_DRIVE_C").
std::string DriveVariable(char letter);

// True when `a` and `b` are equal with "a" to "z" folded onto "A" to "Z".
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace tallyrn
