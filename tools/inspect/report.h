#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inspect/file_kind.h"
#include "inspect/module_files.h"
#include "platform/processes.h"
#include "run/run_lock.h"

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
  bool stamped_today = false;  // today's stamp, in a file written today: today's run has begun
  // The stamp of its modification date, a date after today: a night of a
  // later date, by another clock (StampDatedAhead).
  bool dated_ahead = false;
  bool refused = false;  // a run started now stops with exit code 2 (see NextRun)
};

// The run that DATA\TALLYRN.RUN names as its holder.
struct RunLockHolderRow {
  int64_t pid = 0;
  std::string host{};
  std::string since{};  // when its run began, local ISO time
};

// The lock of a run under way, when there is one.
struct RunLockSection {
  FileHeader file{};
  bool present = false;  // false: no lock, so no run under way (nor one left)
  std::optional<RunLockHolderRow> holder{};  // none when its text names none (or it was not read)
  int64_t age_seconds = 0;  // since it was last written
  // How a run started now finds it, by the run's rule (JudgeRunLock);
  // none when it cannot be read, at which the run stops.
  std::optional<RunLockState> state{};
};

// A record that DATA\TALLYRN.JNL shows handled.
struct JournalDoneRow {
  uint64_t record = 0;  // from 1, as the run counts (the roster position + 1)
  std::string handle{};
  bool owner_missing = false;  // its owner was not in the host player file; else settled and written back
};

// A step of a shop's day after its settlement.
enum class StepState {
  kNotNeeded,  // no debt: the day has no ledger step
  kToDo,
  kBegun,  // what it read is recorded; the run decides from the files whether it was done
  kDone,
};

// The shop whose day a stopped run left under way, with the values it
// recorded for it (a resumed run finishes the day with these).
struct UnderWayRow {
  uint64_t record = 0;  // from 1
  std::string handle{};
  StepState ledger = StepState::kToDo;
  StepState mail = StepState::kToDo;
  StepState host = StepState::kToDo;
  uint32_t host_position = 0;  // of the owner in the host player file
  int32_t earned = 0;
  int32_t costs = 0;
  int32_t debt = 0;
};

enum class NextAction {
  kNewDay,
  kResume,            // today's unfinished day, at `record`
  kFinishThenNewDay,  // an earlier date's unfinished day, resumed at `record` and finished, then a new day
  kRefused,           // the run stops before the day: `exit_code`, `reason`
};

// What a run started now in the module's directory does, by the run's rule.
struct NextRun {
  NextAction action = NextAction::kNewDay;
  uint64_t record = 0;        // kResume, kFinishThenNewDay
  // kResume, kFinishThenNewDay: `record` is under way, finished first from
  // its recorded values.
  bool finish_first = false;
  bool already_run = false;   // kRefused as already run today (exit code 2)
  bool later_date = false;    // kRefused: the journal or LASTTIME.DAT is of a date after today (kExitDateAhead)
  bool no_program_file = false;  // kRefused: neither TALLYRN.EXE nor tallyrn is there (exit code 1)
  bool another_run = false;   // kRefused by the lock of a run under way (kExitRunning)
  bool breaks_lock = false;   // the run lock's holder has ended or it is stale: broken first
  // This machine cannot tell whether the lock's holder is alive: a run
  // watches its refreshes first, refused (kExitRunning) if it is refreshed,
  // and breaks it otherwise.
  bool watches_lock = false;
  int exit_code = 0;          // kRefused
  std::string reason{};       // kRefused
};

// The day DATA\TALLYRN.JNL belongs to, from its day entry.
struct JournalDayRow {
  std::string date{};  // YYYY-MM-DD
  std::string stamp{};
  uint64_t records = 0;  // the roster's record count when the day began
};

struct JournalSection {
  FileHeader file{};
  bool present = false;
  std::optional<std::string> damage{};  // why the run will not act on it
  uint64_t torn_bytes = 0;  // of a torn last entry, which the run cuts off
  std::optional<JournalDayRow> day{};  // none without a whole day entry (or when damaged)
  bool pass_complete = false;
  uint64_t handled_through = 0;  // records 1 to this one are handled
  std::vector<JournalDoneRow> done{};
  std::optional<UnderWayRow> under_way{};
  std::vector<uint64_t> to_do{};  // of the day's records, those not begun
  NextRun next_run{};
};

struct WorkerCounts {
  int kind1 = 0;
  int kind2 = 0;
  int other = 0;  // any other kind: earns nothing, still paid
};

struct RosterRow {
  uint64_t record = 0;  // from 1, as the run numbers roster records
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
  uint64_t record = 0;  // in the roster, from 1
  std::string handle{};
  std::optional<bool> found{};  // none when the host player file was not read
  uint64_t host_position = 0;  // also the number of the mail file
  std::string mail_file{};
  int32_t gold = 0;
  int32_t bank = 0;
};

struct HostRow {
  uint64_t position = 0;  // from 0, as the host game numbers players and mail files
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
  uint64_t record = 0;  // from 1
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
  std::optional<RunLockSection> run_lock{};   // the module report
  std::string file{};                         // the one-file report
  std::string kind{};                         // the one-file report
  std::optional<ConfigSection> config{};
  std::optional<DailyGuardSection> daily_guard{};
  std::optional<JournalSection> journal{};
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
// would find and do. `processes` tells whether the holder of a run lock
// taken on this machine is still running.
Report BuildModuleReport(const ModuleFiles& module, Processes& processes);

// The one-file report on `file` read as `kind`; `host` is where a
// configuration's GamePath leads (none for the other kinds).
Report BuildFileReport(FileKind kind, const FileContents& file, const std::optional<HostPlace>& host);

}  // namespace tallyrn::inspect
