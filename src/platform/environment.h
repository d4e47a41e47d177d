#pragma once

#include <map>
#include <optional>
#include <string>

namespace tallyrn {

class FileSystem;

// The environment variables the run looks at, held by value so that tests
// can give their own.
struct Environment {
  std::map<std::string, std::string> vars;

  // The value of `name`, if it is set.
  std::optional<std::string> Get(const std::string& name) const;
  // True when the variable is set and not empty.
  bool IsSet(const std::string& name) const;

  // A copy of this process's environment.
  static Environment FromProcess();
};

// Whether descriptor `fd` is the stream systemd connected to its journal:
// JOURNAL_STREAM names its device and inode ("DEV:INODE", decimal). A
// descriptor redirected elsewhere (a shell's ">>file" in the unit) is not,
// though the variable is inherited.
bool ConnectedToJournal(const Environment& env, FileSystem& fs, int fd);

}  // namespace tallyrn
