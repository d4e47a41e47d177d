#include "inspect/module_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "economy/debt_ledger.h"
#include "hostgame/host_player.h"
#include "hostgame/locks.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/record_image.h"
#include "run/shop_config.h"

namespace tallyrn::inspect {
namespace {

void Failed(FileContents& file, int err, Direction direction, FileSystem& fs) {
  const FileError error = TranslateFileError(err, direction, file.path, fs);
  file.error = error.number;
  file.reason = error.reason;
}

int OpenForReading(const std::string& path, FileSystem& fs) {
  // Not even the access time changes, where we own the file.
  int fd = fs.Open(path, O_RDONLY | O_NOATIME, 0);
  if (fd == -EPERM) fd = fs.Open(path, O_RDONLY, 0);
  return fd;
}

void ReadOpen(FileContents& file, int fd, FileSystem& fs) {
  struct stat st;
  int rc = fs.StatFd(fd, &st);
  if (rc < 0) return Failed(file, -rc, Direction::kOther, fs);
  file.modified_seconds = st.st_mtim.tv_sec;
  file.bytes.resize(static_cast<size_t>(st.st_size));
  ssize_t got = fs.ReadAt(fd, file.bytes.data(), file.bytes.size(), 0);
  if (got < 0) {
    // The run reads what it opened; its failures are read failures.
    Failed(file, static_cast<int>(-got), Direction::kRead, fs);
    file.bytes.clear();
    return;
  }
  file.bytes.resize(static_cast<size_t>(got));
}

FileContents ReadSystemFile(const std::string& name, const std::string& dir, const Environment& env,
                            FileSystem& fs) {
  MappedName mapped = MapSystemName(name, dir, env, fs);
  if (mapped.error != 0) return FileContents{.name = name, .error = mapped.error, .reason = mapped.problem};
  FileContents file = ReadPath(mapped.path, fs);
  file.name = name;
  return file;
}

SideFile FindSideFile(const std::string& name, const std::string& dir, const Environment& env,
                      FileSystem& fs) {
  SideFile side{.name = name};
  MappedName mapped = MapSystemName(name, dir, env, fs);
  if (mapped.error != 0) return side;
  side.path = mapped.path;
  // Any entry of the name blocks the run's exclusive creation of a lock,
  // a dangling symbolic link or a directory as much as a file.
  struct stat st;
  if (lstat(side.path.c_str(), &st) != 0) return side;
  side.present = true;
  side.modified_micros = int64_t{st.st_mtim.tv_sec} * 1000000 + st.st_mtim.tv_nsec / 1000;
  return side;
}

RewriteFiles FindRewriteFiles(const CountedString& file, const CountedString& temp,
                              const std::string& dir, const Environment& env, FileSystem& fs) {
  return RewriteFiles{.guarded = file.str(),
                      .file_lock = FindSideFile(LockName(file).str(), dir, env, fs),
                      .temp_lock = FindSideFile(LockName(temp).str(), dir, env, fs),
                      .temp = FindSideFile(temp.str(), dir, env, fs)};
}

// The run's own file, which its directory guard looks for.
std::string FindProgramFile(const std::string& dir, const Environment& env, FileSystem& fs) {
  for (const char* name : {"TALLYRN.EXE", "tallyrn"}) {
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
  module.directory = directory;
  module.now_micros = now_micros;
  module.today = clock.LocalDateOf(now_micros / 1000000);
  module.program_file = FindProgramFile(directory, env, fs);
  module.last_time = ReadSystemFile("LASTTIME.DAT", directory, env, fs);
  module.last_time_modified = clock.LocalDateOf(module.last_time.modified_seconds);
  module.config = ReadSystemFile("DATA\\SHOP.CFG", directory, env, fs);
  module.roster = ReadSystemFile("DATA\\PLAYER.DAT", directory, env, fs);
  module.ledger = ReadSystemFile(kDebtLedgerName, directory, env, fs);
  module.ledger_rewrite = FindRewriteFiles(kDebtLedgerName, kDebtLedgerTempName, directory, env, fs);
  module.host_place = LocateHost(module.config, directory, env, fs);
  if (module.host_place) {
    const CountedString& game_path = module.host_place->game_path;
    module.host = ReadSystemFile((game_path + kHostPlayerFile).str(), directory, env, fs);
    module.host_rewrite =
        FindRewriteFiles(game_path + kHostPlayerGuardedName, game_path + kHostTempFile, directory, env, fs);
  }
  return module;
}

}  // namespace tallyrn::inspect
