#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inspect/file_kind.h"
#include "inspect/module_files.h"

namespace tallyrn::inspect {

// Every text in a report is UTF-8 for display, with no control character:
// texts of the files as their code-page-437 glyphs (Glyphs), paths and the
// reasons of failures (which may name paths) through DisplayPath.

// Something the inspector found wrong. `error` is the error number with
// which the run would stop because of it, 0 when the run would not stop
// (or not for certain).
struct Problem {
  std::string text{};
  int error = 0;
};

// A file of the module or of the host game, and whether it could be read.
struct FileHeader {
  std::string name{};
  std::optional<std::string> path{};    // none when the name cannot be mapped
  std::optional<std::string> reason{};  // why it was not read; none when read
};

struct ConfigSection {
  FileHeader file{};
  bool present = false;
  std::optional<std::string> game_path{};  // none when no whole record could be read
  std::optional<std::string> directory{};  // what GamePath maps to
  std::optional<std::string> mapping_problem{};
};

struct DailyGuardSection {
  FileHeader file{};
  bool present = false;
  std::optional<std::string> stamp{};     // the first line of the file
  std::optional<std::string> modified{};  // its local modification date, YYYY-MM-DD
  std::string today_stamp{};
  std::string today{};  // YYYY-MM-DD
  bool refused = false;  // a run started now stops with exit code 2
};

struct WorkerCounts {
  int kind1 = 0;
  int kind2 = 0;
  int other = 0;  // any other kind: earns nothing, still paid
};

struct RosterRow {
  uint64_t position = 0;  // from 0
  std::string handle{};
  std::string name{};
  bool has_shop = false;
  std::string shop_name{};
  int kind = 0;
  std::string kind_name{};  // as the status screen shows it
  int day_count = 0;
  WorkerCounts workers{};
  int64_t wages = 0;  // the sum over all 20 slots
};

struct RosterSection {
  FileHeader file{};
  std::vector<RosterRow> rows{};
  uint64_t partial_bytes = 0;  // of a partial record at the end
};

// The owner of a Fast-Food shop in the host player file, as the run finds him.
struct OwnerRow {
  uint64_t roster_position = 0;
  std::string handle{};
  std::optional<bool> found{};  // none when the host player file was not read
  uint64_t host_position = 0;  // also the number of the mail file
  std::string mail_file{};
  int32_t gold = 0;
  int32_t bank = 0;
};

struct HostRow {
  uint64_t position = 0;
  std::string name{};
  int32_t gold = 0;
  int32_t bank = 0;
};

struct HostSection {
  FileHeader file{};
  uint64_t record_count = 0;
  uint64_t partial_bytes = 0;
  bool list_records = false;  // whether `rows` holds every record
  std::vector<HostRow> rows{};
};

struct LedgerRow {
  uint64_t position = 0;
  std::string name{};
  std::string handle{};
  int32_t amount = 0;
  int carried = 0;
};

struct LedgerSection {
  FileHeader file{};
  bool present = false;
  std::vector<LedgerRow> rows{};
  uint64_t partial_bytes = 0;
};

// A lock or temporary file found beside a shared file.
struct LeftoverRow {
  std::string name{};
  std::string path{};
  bool is_lock = false;     // else the temporary file of a rewrite
  std::string belongs_to{};  // the guarded file of a lock, the rewritten file of a temporary file
  int64_t age_ms = 0;
  bool stale = false;  // a lock that the run would break after its wait
};

// What the inspector found, section by section; a section is present
// when it was asked for.
struct Report {
  std::string directory{};                    // the module report
  std::optional<std::string> program_file{};  // the module report, when found
  std::string file{};                         // the one-file report
  std::string kind{};                         // the one-file report
  std::optional<ConfigSection> config{};
  std::optional<DailyGuardSection> daily_guard{};
  std::optional<RosterSection> roster{};
  std::optional<HostSection> host{};
  std::optional<std::vector<OwnerRow>> owners{};
  std::optional<LedgerSection> ledger{};
  std::optional<std::vector<LeftoverRow>> leftovers{};
  std::vector<Problem> problems{};

  // 0 with no problem; the error number of the first problem that has one;
  // else 1.
  int ExitCode() const;
};

// The report on a whole module: what a run started at `module.now_micros`
// would find and do.
Report BuildModuleReport(const ModuleFiles& module);

// The one-file report on `file` read as `kind`; `host` is where a
// configuration's GamePath leads (none for the other kinds).
Report BuildFileReport(FileKind kind, const FileContents& file, const std::optional<HostPlace>& host);

}  // namespace tallyrn::inspect
