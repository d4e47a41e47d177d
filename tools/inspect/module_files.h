#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/counted_string.h"
#include "economy/records.h"
#include "hostgame/host_records.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/names.h"
#include "run/run_lock.h"

namespace tallyrn {
class FileSystem;
struct Environment;
}  // namespace tallyrn

namespace tallyrn::inspect {

// A file as the inspector read it: its bytes, or why they could not be read.
struct FileContents {
  std::string name{};  // the run's name for it ("DATA\PLAYER.DAT"), or the path given
  std::string path{};  // what the name maps to; empty when it cannot be mapped
  // Why it was not read, as the run would report the failure; none when it
  // was read.
  std::optional<FileError> error{};
  std::string bytes{};
  int64_t modified_seconds = 0;
  bool exists = false;  // a file, not a directory, is there (the run's FileExists)

  bool read() const { return !error; }
};

// A lock or temporary file that may lie beside a shared file.
struct SideFile {
  std::string name{};  // the run's name for it
  std::string path{};
  bool present = false;
  int64_t modified_micros = 0;
};

// What may be left beside a file that is rewritten whole through a
// temporary file: the two lock files and the temporary file itself.
struct RewriteFiles {
  std::string guarded{};  // the rewritten file's name
  SideFile file_lock{};
  SideFile temp_lock{};
  SideFile temp{};
};

// A name the run uses whose last component exists in more than one
// spelling (case variants): the one the run takes and the others.
struct SpellingClash {
  std::string name{};  // the run's name for it
  std::string path{};  // the spelling the run takes
  std::vector<std::string> others{};
};

// The most of a run lock's text that is read: the run reads no more, and
// writes no more.
inline constexpr size_t kRunLockReadLimit = kRunLockFileBytes;

// Where the host game's files are, from DATA\SHOP.CFG.
struct HostPlace {
  CountedString game_path{};
  MappedName directory{};  // the directory GamePath names
};

// Everything the inspector reads of a module directory, with the moment
// of reading. Read only: nothing is created, changed or removed.
struct ModuleFiles {
  std::string directory{};
  int64_t now_micros = 0;  // the time of the inspection, microseconds since the epoch
  int64_t boot_micros = 0;  // the same time on this machine's boot clock, as a run's lock gives its refreshes
  CalendarDate today{};
  std::string program_file{};  // the program's file found here, empty when none
  // DATA\TALLYRN.RUN, the lock of a run under way, read as a start reads
  // another run's lock (at most kRunLockReadLimit bytes): `exists` when
  // an entry of its name is there, `error` when it cannot be read.
  FileContents run_lock{};
  FileContents last_time{};
  CalendarDate last_time_modified{};
  FileContents journal{};  // DATA\TALLYRN.JNL
  FileContents config{};
  FileContents roster{};
  FileContents ledger{};
  RewriteFiles ledger_rewrite{};
  // The host game's place is known once DATA\SHOP.CFG is absent or holds a
  // whole record.
  std::optional<HostPlace> host_place{};
  FileContents host{};
  RewriteFiles host_rewrite{};
  // Each of the names above and of the Fast-Food owners' mail files that
  // exists in more than one spelling, listed once, in the order read.
  std::vector<SpellingClash> spelling_clashes{};
};

// Reads the module in `directory` the way the run would find its files,
// with the drive letters of `env`, at the time `now_micros`.
ModuleFiles ReadModule(const std::string& directory, const Environment& env, FileSystem& fs,
                       int64_t now_micros);

// The position of the owner of `shop` in `host` as the run finds him: the
// first record whose name matches his handle. None when he is not there.
std::optional<uint32_t> OwnerPosition(const ShopPlayerRec& shop, const std::vector<HostPlayerRec>& host);

// Reads the file at `path` (a path of this machine), without changing its
// access time where the file system allows.
FileContents ReadPath(const std::string& path, FileSystem& fs);

// Where the host game's files are for the configuration `config`, with
// names relative to `module_dir`: the GamePath of its record, or an empty
// one when it is absent. None when it is there but holds no whole record.
std::optional<HostPlace> LocateHost(const FileContents& config, const std::string& module_dir,
                                    const Environment& env, FileSystem& fs);

}  // namespace tallyrn::inspect
