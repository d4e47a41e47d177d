/*
 * Copies the process's variables into a map for lookup, and checks whether a descriptor is the
 * stream that JOURNAL_STREAM names.
 */
#include "platform/environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/file_system.h"

extern char** environ;

namespace tallyrn {

std::optional<std::string> Environment::Get(const std::string& name) const {
  auto it = vars.find(name);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

bool Environment::IsSet(const std::string& name) const {
  auto value = Get(name);
  return value.has_value() && !value->empty();
}

Environment Environment::FromProcess() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string line = *entry;
    // The first "=" ends the name: "A=b=c" gives A the value "b=c".
    size_t eq = line.find('=');
    if (eq != std::string::npos) env.vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

bool ConnectedToJournal(const Environment& env, FileSystem& fs, int fd) {
  const std::optional<std::string> stream = env.Get("JOURNAL_STREAM");
  struct stat st;
  if (!stream.has_value() || fd < 0 || fs.StatFd(fd, &st) != 0) return false;
  // The variable holds device and inode as "device:inode" in decimal. A child inherits it even
  // when its output is redirected, so being set proves nothing until the descriptor's own numbers
  // match.
  return *stream == std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace tallyrn
