#include "platform/names.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/text.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/file_system.h"

namespace tallyrn {
namespace {

// Names fold case by the rule every text of the run folds by: only "a" to
// "z" change.
char FoldCase(char c) { return static_cast<char>(UpperCaseByte(static_cast<unsigned char>(c))); }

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

std::string LastComponent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A missing directory is no failure of the lookup: the call on the path
// that follows reports it (as a missing directory, error 3).
bool DirectoryAbsent(int err) { return err == ENOENT || err == ENOTDIR; }

// What the file system's kept listings answer (FileSystem::Listings);
// where it keeps none, every listing scans the directory.
bool ListsFromMemory(FileSystem& fs, const std::string& dir) {
  KeptListings* kept = fs.Listings();
  return kept != nullptr && kept->ListsFromMemory(dir);
}

void RefreshListings(FileSystem& fs) {
  if (KeptListings* kept = fs.Listings()) kept->Refresh();
}

int ListMatchesOnTheWay(FileSystem& fs, const std::string& dir, const std::string& name,
                        std::vector<std::string>* found) {
  KeptListings* kept = fs.Listings();
  return kept != nullptr ? kept->ListMatchesOnTheWay(dir, name, found) : fs.ListMatchesIgnoringCase(dir, name, found);
}

struct Spelling {
  std::string component;
  int err = 0;  // a positive errno when `dir` could not be read or searched
  bool dir_absent = false;
  bool found = false;  // an entry of that spelling is there
};

// The spelling of `component` to use inside `dir`. `on_the_way` says that
// `dir` is not the path's last directory (KeptListings::ListMatchesOnTheWay).
Spelling FindSpelling(const std::string& dir, const std::string& component, FileSystem& fs, bool on_the_way) {
  if (component == "." || component == "..") return {component};
  const std::string in = dir.empty() ? "." : dir;
  if (!ListsFromMemory(fs, in)) {
    // A test of the upper-case spelling often spares a scan.
    std::string upper = component;
    for (char& c : upper) c = FoldCase(c);
    struct stat st;
    const int rc = fs.StatPath(JoinPath(dir, upper), &st);
    if (rc == 0) return {upper, 0, false, true};
    if (!DirectoryAbsent(-rc)) return {component, -rc};
  }
  std::vector<std::string> found;
  const int rc = on_the_way ? ListMatchesOnTheWay(fs, in, component, &found)
                            : fs.ListMatchesIgnoringCase(in, component, &found);
  if (rc != 0) return {component, DirectoryAbsent(-rc) ? 0 : -rc, DirectoryAbsent(-rc)};
  if (found.empty()) return {component};
  return {found.front(), 0, false, true};
}

void FailLookup(MappedName& mapped, int err, const std::string& dir) {
  mapped.error = ErrorNumberFor(err, Direction::kRead, false);
  mapped.lookup_failed = true;
  mapped.problem = LookupProblem(err, dir);
}

}  // namespace

std::string LookupProblem(int err, const std::string& dir) {
  return "cannot read the directory " + (dir.empty() ? std::string(".") : dir) + ": " + SystemErrorText(err);
}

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

namespace {

// How a lookup may answer a directory from the listing its path last led
// to (KeptListings::ListMatchesOnTheWay).
enum class Trust { kTheWay, kEveryDirectory };

// What a lookup does besides finding the path.
struct Lookup {
  Trust trust;
  bool list_spellings = false;  // lists the entry's other spellings too
};

MappedName MapName(std::string_view name, const std::string& work_dir, const Environment& env, FileSystem& fs,
                   Lookup lookup) {
  const Trust trust = lookup.trust;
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

  if (trust == Trust::kTheWay) RefreshListings(fs);
  // The directories on the way (and under a lock, the last one too) may be
  // answered as the path last led; unless trusted, the last one is looked
  // at, and if it is gone the whole path is looked up afresh.
  std::string path;
  for (bool trusted : {true, false}) {
    if (!trusted && trust == Trust::kEveryDirectory) RefreshListings(fs);
    path = base;
    bool last_dir_absent = false;
    size_t start = 0;
    while (start <= name.size()) {
      size_t end = start;
      while (end < name.size() && !IsSeparator(name[end])) ++end;
      if (end > start) {
        const bool last = end >= name.size() || name.find_first_not_of("\\/", end) == std::string_view::npos;
        const bool on_the_way = trusted && (!last || trust == Trust::kEveryDirectory);
        Spelling spelling = FindSpelling(path, std::string(name.substr(start, end - start)), fs, on_the_way);
        if (spelling.err != 0) {
          FailLookup(mapped, spelling.err, path);
          return mapped;
        }
        if (last) {
          last_dir_absent = spelling.dir_absent;
          mapped.exists = spelling.found;
        }
        path = JoinPath(path, spelling.component);
      }
      start = end + 1;
    }
    if (!last_dir_absent) break;
  }
  mapped.path = path;
  if (lookup.list_spellings) {
    OtherSpellings others = ListOtherSpellings(path, fs);
    mapped.other_spellings = std::move(others.paths);
    if (others.err != 0 && !DirectoryAbsent(-others.err)) FailLookup(mapped, -others.err, DirectoryOf(path));
  }
  return mapped;
}

}  // namespace

MappedName MapSystemName(std::string_view name, const std::string& work_dir, const Environment& env,
                         FileSystem& fs, bool list_spellings) {
  return MapName(name, work_dir, env, fs, {.trust = Trust::kTheWay, .list_spellings = list_spellings});
}

MappedName MapNameUnderLock(std::string_view name, const std::string& work_dir, const Environment& env,
                            FileSystem& fs) {
  return MapName(name, work_dir, env, fs, {.trust = Trust::kEveryDirectory});
}

std::string PathFrom(const std::string& base, const std::string& path) {
  return !path.empty() && path[0] == '/' ? path : base + "/" + path;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

OtherSpellings ListOtherSpellings(const std::string& path, FileSystem& fs) {
  const std::string dir = DirectoryOf(path);
  const std::string own = LastComponent(path);
  RefreshListings(fs);
  std::vector<std::string> found;
  OtherSpellings others{fs.ListMatchesIgnoringCase(dir, own, &found), {}};
  if (others.err != 0) return others;
  for (const std::string& name : found) {
    if (name != own) others.paths.push_back(JoinPath(dir, name));
  }
  return others;
}

bool OnlySpellingAtLastLook(const std::string& path, FileSystem& fs) {
  std::vector<std::string> found;
  const std::string own = LastComponent(path);
  return ListMatchesOnTheWay(fs, DirectoryOf(path), own, &found) == 0 && found.size() == 1 && found.front() == own;
}

}  // namespace tallyrn
