#pragma once

#include <string>

namespace tallyrn {

// Whether a failed call was reading or writing, which decides what EIO means.
enum class Direction { kRead, kWrite, kOther };

inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorPathNotFound = 3;
inline constexpr int kErrorTooManyOpenFiles = 4;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorShortRead = 100;
inline constexpr int kErrorShortWrite = 101;

// The one place where errno becomes the run's error number. ENOENT is 3
// instead of 2 when `directory_missing` (a directory of the path is absent).
int ErrorNumberFor(int err, Direction direction, bool directory_missing);

// The system's text for an errno, for the detail line.
std::string SystemErrorText(int err);

}  // namespace tallyrn
