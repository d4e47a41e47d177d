#include "platform/names.h"

#include <sys/stat.h>


#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/file_system.h"

namespace tallyrn {
namespace {

char FoldCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool HasDriveLetter(std::string_view name) {
  if (name.size() < 2 || name[1] != ':') return false;
  char c = FoldCase(name[0]);
  return c >= 'A' && c <= 'Z';
}

std::string JoinPath(const std::string& dir, const std::string& component) {
  if (dir.empty() || dir.back() == '/') return dir + component;
  return dir + "/" + component;
}

// The spelling of `component` to use inside `dir`.
std::string FindSpelling(const std::string& dir, const std::string& component, FileSystem& fs) {
  struct stat st;
  if (component == "." || component == ".." || fs.StatPath(JoinPath(dir, component), &st) == 0) {
    return component;
  }
  // Of all case variants the upper-case one comes first in byte order, and
  // it is what DOS programs create: one test often spares a directory scan.
  std::string upper = component;
  for (char& c : upper) c = FoldCase(c);
  if (fs.StatPath(JoinPath(dir, upper), &st) == 0) return upper;
  std::string found;
  if (fs.FirstMatchIgnoringCase(dir.empty() ? "." : dir, component, &found) != 0 || found.empty()) {
    return component;
  }
  return found;
}

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

std::string DriveVariable(char letter) {
  std::string variable = "TALLYRN_DRIVE_";
  variable += FoldCase(letter);
  return variable;
}

MappedName MapSystemName(std::string_view name, const std::string& work_dir,
                         const Environment& env, FileSystem& fs) {
  MappedName mapped;
  std::string base = work_dir;
  if (HasDriveLetter(name)) {
    std::string variable = DriveVariable(name[0]);
    std::optional<std::string> drive = env.Get(variable);
    if (!drive.has_value() || drive->empty()) {
      mapped.error = kErrorPathNotFound;
      mapped.problem = "drive " + variable.substr(variable.size() - 1) + ": is not mapped; set " +
                       variable + " to its directory";
      return mapped;
    }
    base = (*drive)[0] == '/' ? *drive : JoinPath(work_dir, *drive);
    name.remove_prefix(2);
  } else if (!name.empty() && IsSeparator(name[0])) {
    base = "/";
  }

  std::string path = base;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    if (end > start) {
      std::string component(name.substr(start, end - start));
      path = JoinPath(path, FindSpelling(path, component, fs));
    }
    start = end + 1;
  }
  mapped.path = path;
  return mapped;
}

}  // namespace tallyrn
