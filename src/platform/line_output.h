#pragma once

#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace tallyrn {

// Where a record's lines go: a file it opened to append to, or a
// descriptor it was given, each line with a write of its own. A record must
// never stop the run, so nothing here stops: each failure is returned.
class LineOutput {
 public:
  explicit LineOutput(FileSystem& fs) : fs_(fs) {}
  // Closes a file it opened.
  ~LineOutput() { Detach(); }
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // Appends to the file at `path` from now on, creating it with mode 0644
  // less the umask. Returns 0, or the errno of the failed open (the output
  // then stays as it was).
  int AppendTo(const std::string& path);
  // Writes to `fd` from now on, a descriptor it does not own.
  void UseDescriptor(int fd);
  // Writes nowhere from now on; closes a file it opened.
  void Detach();
  bool Attached() const { return fd_ >= 0; }
  // Writes all of `line` in one write: 0, or the errno of the failure (EIO
  // for a write that came back short). Writes nowhere when detached.
  int Write(std::string_view line);

 private:
  FileSystem& fs_;
  int fd_ = -1;
  bool owns_fd_ = false;
};

}  // namespace tallyrn
