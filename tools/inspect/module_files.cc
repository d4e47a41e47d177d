#include "inspect/module_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/file_names.h"
#include "economy/debt_ledger.h"
#include "hostgame/host_player.h"
#include "hostgame/locks.h"
#include "hostgame/mail.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/record_image.h"
#include "run/journal.h"
#include "run/run_lock.h"
#include "run/shop_config.h"

namespace tallyrn::inspect {
namespace {

void Failed(FileContents& file, int err, Direction direction, FileSystem& fs) {
  file.error = TranslateFileError(err, direction, file.path, fs);
}

int OpenForReading(const std::string& path, FileSystem& fs) {
  // Not even the access time changes, where we own the file; a FIFO in the
  // file's place does not block the open.
  int fd = fs.Open(path, O_RDONLY | O_NOATIME | O_NONBLOCK, 0);
  if (fd == -EPERM) fd = fs.Open(path, O_RDONLY | O_NONBLOCK, 0);
  return fd;
}

// Reads the file open on `fd`, at most `limit` bytes of it.
void ReadOpen(FileContents& file, int fd, FileSystem& fs, size_t limit = SIZE_MAX) {
  struct stat st;
  int rc = fs.StatFd(fd, &st);
  if (rc < 0) return Failed(file, -rc, Direction::kOther, fs);
  if (!S_ISREG(st.st_mode)) {
    // The run stops here too, since it reads regular files only.
    file.error = NotRegularError();
    return;
  }
  file.modified_seconds = st.st_mtim.tv_sec;
  file.bytes.resize(std::min(static_cast<size_t>(st.st_size), limit));
  ssize_t got = fs.ReadAt(fd, file.bytes.data(), file.bytes.size(), 0);
  if (got < 0) {
    // The run reads what it opened; its failures are read failures.
    Failed(file, static_cast<int>(-got), Direction::kRead, fs);
    file.bytes.clear();
    return;
  }
  file.bytes.resize(static_cast<size_t>(got));
}

// Maps the run's names in one directory, noting each name that exists in
// more than one spelling.
struct Lookup {
  const std::string& dir;
  const Environment& env;
  FileSystem& fs;
  std::vector<SpellingClash>& clashes;

  MappedName Map(const std::string& name) {
    MappedName mapped = MapSystemName(name, dir, env, fs);
    if (mapped.error != 0) return mapped;
    // A directory that cannot be listed shows no other spelling: the run
    // need not list it to find the name.
    mapped.other_spellings = ListOtherSpellings(mapped.path, fs).paths;
    const bool known = std::any_of(clashes.begin(), clashes.end(),
                                   [&](const SpellingClash& clash) { return clash.path == mapped.path; });
    if (!mapped.other_spellings.empty() && !known) clashes.push_back({name, mapped.path, mapped.other_spellings});
    return mapped;
  }
};

FileContents ReadSystemFile(Lookup& lookup, const std::string& name) {
  MappedName mapped = lookup.Map(name);
  if (mapped.error != 0) return FileContents{.name = name, .error = UnmappedError(mapped)};
  FileContents file = ReadPath(mapped.path, lookup.fs);
  file.name = name;
  return file;
}

// The run lock as a start finds another run's: any entry of the name
// blocks the start's creation of it, and then the start reads it without
// following a symbolic link and stops at what is not a regular file.
FileContents ReadRunLockFile(Lookup& lookup) {
  FileContents file{.name = kRunLockName};
  const MappedName mapped = lookup.Map(kRunLockName);
  if (mapped.error != 0) {
    // The start stops at the name as well.
    file.error = UnmappedError(mapped);
    return file;
  }
  file.path = mapped.path;
  FileSystem& fs = lookup.fs;
  int fd = fs.Open(file.path, O_RDONLY | O_NOATIME | O_NONBLOCK | O_NOFOLLOW, 0);
  if (fd == -EPERM) fd = fs.Open(file.path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
  // Nothing there, or no DATA directory at all: no run holds the module.
  if (fd == -ENOENT) return file;
  file.exists = true;
  if (fd < 0) {
    Failed(file, -fd, Direction::kRead, fs);
    return file;
  }
  ReadOpen(file, fd, fs, kRunLockReadLimit);
  fs.Close(fd);
  return file;
}

SideFile FindSideFile(Lookup& lookup, const std::string& name) {
  SideFile side{.name = name};
  MappedName mapped = lookup.Map(name);
  if (mapped.error != 0) return side;
  side.path = mapped.path;
  // Any entry of the name blocks the run's exclusive creation of a lock,
  // a dangling symbolic link or a directory as much as a file.
  struct stat st;
  if (lookup.fs.StatLink(side.path, &st) != 0) return side;
  side.present = true;
  side.modified_micros = int64_t{st.st_mtim.tv_sec} * 1000000 + st.st_mtim.tv_nsec / 1000;
  return side;
}

RewriteFiles FindRewriteFiles(Lookup& lookup, const CountedString& file, const CountedString& temp) {
  return RewriteFiles{.guarded = file.str(),
                      .file_lock = FindSideFile(lookup, LockName(file).str()),
                      .temp_lock = FindSideFile(lookup, LockName(temp).str()),
                      .temp = FindSideFile(lookup, temp.str())};
}

// Maps the mail file of each Fast-Food owner the run would find.
void MapMailFiles(Lookup& lookup, const ModuleFiles& module) {
  if (!module.roster.read() || !module.host.read()) return;
  const std::vector<HostPlayerRec> host = WholeRecords<HostPlayerRec>(module.host.bytes);
  for (const ShopPlayerRec& shop : WholeRecords<ShopPlayerRec>(module.roster.bytes)) {
    if (!IsFastFood(shop)) continue;
    if (std::optional<uint32_t> owner = OwnerPosition(shop, host)) {
      lookup.Map(MailFileName(module.host_place->game_path, *owner).str());
    }
  }
}

// The run's own file, which its directory guard looks for.
std::string FindProgramFile(const std::string& dir, const Environment& env, FileSystem& fs) {
  for (const char* name : {kProgramFileName, kProgramLinkName}) {
    MappedName mapped = MapSystemName(name, dir, env, fs);
    struct stat st;
    if (mapped.error == 0 && fs.StatPath(mapped.path, &st) == 0 && !S_ISDIR(st.st_mode)) {
      return mapped.path.substr(mapped.path.find_last_of('/') + 1);
    }
  }
  return "";
}

// The directory part of a GamePath: up to its last "\" or "/", or its
// drive ("C:"), or nothing.
CountedString GamePathDirectory(const CountedString& game_path) {
  const std::string& text = game_path.str();
  size_t separator = text.find_last_of("\\/");
  if (separator != std::string::npos) return CountedString(text.substr(0, separator + 1));
  if (text.size() >= 2 && text[1] == ':') return CountedString(text.substr(0, 2));
  return CountedString();
}

}  // namespace

FileContents ReadPath(const std::string& path, FileSystem& fs) {
  FileContents file{.name = path, .path = path};
  struct stat st;
  file.exists = fs.StatPath(path, &st) == 0 && !S_ISDIR(st.st_mode);
  int fd = OpenForReading(path, fs);
  if (fd < 0) {
    Failed(file, -fd, Direction::kOther, fs);
    return file;
  }
  ReadOpen(file, fd, fs);
  fs.Close(fd);
  return file;
}

std::optional<HostPlace> LocateHost(const FileContents& config, const std::string& module_dir,
                                    const Environment& env, FileSystem& fs) {
  ShopConfig record;
  if (config.exists) {
    if (!config.read() || config.bytes.size() < ShopConfig::kSize) return std::nullopt;
    record = RecordAt<ShopConfig>(config.bytes, 0);
  }
  const CountedString game_path = record.GamePath();
  return HostPlace{game_path, MapSystemName(GamePathDirectory(game_path).str(), module_dir, env, fs)};
}

ModuleFiles ReadModule(const std::string& directory, const Environment& env, FileSystem& fs,
                       int64_t now_micros) {
  RealClock clock;
  ModuleFiles module;
  Lookup lookup{directory, env, fs, module.spelling_clashes};
  module.directory = directory;
  module.now_micros = now_micros;
  module.today = clock.LocalDateOf(now_micros / 1000000);
  module.program_file = FindProgramFile(directory, env, fs);
  // The run takes its lock before it reads any file of its night.
  module.run_lock = ReadRunLockFile(lookup);
  module.last_time = ReadSystemFile(lookup, kDailyGuardName);
  module.last_time_modified = clock.LocalDateOf(module.last_time.modified_seconds);
  module.journal = ReadSystemFile(lookup, kJournalName);
  module.config = ReadSystemFile(lookup, kShopConfigName);
  module.roster = ReadSystemFile(lookup, kRosterName);
  module.ledger = ReadSystemFile(lookup, kDebtLedgerName);
  module.ledger_rewrite = FindRewriteFiles(lookup, kDebtLedgerName, kDebtLedgerTempName);
  module.host_place = LocateHost(module.config, directory, env, fs);
  if (module.host_place) {
    const CountedString& game_path = module.host_place->game_path;
    module.host = ReadSystemFile(lookup, (game_path + kHostPlayerFile).str());
    module.host_rewrite = FindRewriteFiles(lookup, game_path + kHostPlayerGuardedName, game_path + kHostTempFile);
    MapMailFiles(lookup, module);
  }
  return module;
}

std::optional<uint32_t> OwnerPosition(const ShopPlayerRec& shop, const std::vector<HostPlayerRec>& host) {
  for (size_t k = 0; k < host.size(); ++k) {
    if (HostNameMatches(host[k], shop.Handle())) return static_cast<uint32_t>(k);
  }
  return std::nullopt;
}

}  // namespace tallyrn::inspect
