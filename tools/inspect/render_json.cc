/*
 * Turns a finished Report, or a bare error text, into indented JSON ending in a newline.
 * RenderJson builds one ordered object from the head, the sections through their converters, the
 * problems and the exit code. The converters read the report's structs and share no state, so the
 * order of the assignments is the order of the output. A value that does not apply usually becomes
 * null with its key kept; the exceptions are the host file's list of records and, in a one-file
 * report, whole sections.
 */
#include <nlohmann/json.hpp>

#include "inspect/render.h"

namespace tallyrn::inspect {
namespace {

// Keeps the members in the order they are set, the documented order.
using Json = nlohmann::ordered_json;

// A missing text becomes null, while an empty one stays "", so a reader can tell the two apart.
Json OptionalString(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// `value` when `present`, else null.
template <typename T>
Json Either(bool present, const T& value) {
  // The caller evaluates `value` even when it is dropped, so it must be readable in both cases; an
  // optional must not be dereferenced in the argument.
  return present ? Json(value) : Json(nullptr);
}

template <typename Row, typename Convert>
Json Rows(const std::vector<Row>& rows, Convert convert) {
  // Starts from an explicit array: a default Json is null, and a list without rows would then
  // print as null instead of [].
  Json json = Json::array();
  for (const Row& row : rows) json.push_back(convert(row));
  return json;
}

// The converters call this straight after creating their object, which puts these three keys at
// the head of a section.
void AddHeader(Json& json, const FileHeader& header) {
  json["file"] = header.name;
  json["path"] = OptionalString(header.path);
  json["reason"] = OptionalString(header.reason);
}

// A missing state stands for a lock file that could not be read; BuildRunLock sets the state as
// soon as it has the text.
const char* RunLockStateName(const std::optional<RunLockState>& state) {
  if (!state) return "unreadable";
  switch (*state) {
    case RunLockState::kHeld: return "held";
    case RunLockState::kHolderGone: return "holder_gone";
    case RunLockState::kStale: return "stale";
    case RunLockState::kStopped: return "stopped";
    case RunLockState::kUnsure: return "unsure";
  }
  return "";
}

// The lock's section; null without a lock, since no run is under way.
Json RunLockJson(const RunLockSection& s) {
  if (!s.present) return nullptr;
  // The age is measured only after the lock was read. Without this test an unread lock would show
  // the field's initial value as if it were a real age.
  const bool read = s.state.has_value();
  Json json = Json::object();
  AddHeader(json, s.file);
  // A lock can be read and still name no holder. These three are then null while age_s and state
  // are set.
  json["pid"] = s.holder ? Json(s.holder->pid) : Json(nullptr);
  json["host"] = s.holder ? Json(s.holder->host) : Json(nullptr);
  json["since"] = s.holder ? Json(s.holder->since) : Json(nullptr);
  json["age_s"] = Either(read, s.age_seconds);
  json["state"] = RunLockStateName(s.state);
  return json;
}

Json DailyGuardJson(const DailyGuardSection& s) {
  Json json = Json::object();
  AddHeader(json, s.file);
  json["present"] = s.present;
  json["stamp"] = OptionalString(s.stamp);
  json["modified"] = OptionalString(s.modified);
  // Today's stamp and date are filled in even when the file is absent or unread, so they need no
  // null.
  json["today_stamp"] = s.today_stamp;
  json["today"] = s.today;
  json["stamped_today"] = s.stamped_today;
  json["dated_ahead"] = s.dated_ahead;
  // Comes from the journal's next run, not from the two dates above. It can be true while
  // stamped_today is false, when today's stamp was written on another date but the journal tells
  // that the night ran.
  json["refused"] = s.refused;
  return json;
}

// These words are keys for programs; the text report has its own wording in StepText, so a new
// state needs an entry in both.
const char* StepName(StepState state) {
  switch (state) {
    case StepState::kNotNeeded: return "not_needed";
    case StepState::kToDo: return "to_do";
    case StepState::kBegun: return "begun";
    case StepState::kDone: return "done";
  }
  return "";
}

const char* ActionName(NextAction action) {
  switch (action) {
    case NextAction::kNewDay: return "new_day";
    case NextAction::kResume: return "resume";
    case NextAction::kFinishThenNewDay: return "finish_then_new_day";
    case NextAction::kRefused: return "refused";
  }
  return "";
}

Json JournalDoneJson(const JournalDoneRow& row) {
  Json json = Json::object();
  json["record"] = row.record;
  json["handle"] = row.handle;
  // A row gets here only once its record is finished, so a missing owner is the one alternative to
  // "complete".
  json["outcome"] = row.owner_missing ? "owner_missing" : "complete";
  return json;
}

Json UnderWayJson(const UnderWayRow& row) {
  Json steps = Json::object();
  steps["ledger"] = StepName(row.ledger);
  steps["mail"] = StepName(row.mail);
  steps["host"] = StepName(row.host);
  Json json = Json::object();
  json["record"] = row.record;
  json["handle"] = row.handle;
  json["steps"] = std::move(steps);
  json["host_position"] = row.host_position;
  json["earned"] = row.earned;
  json["costs"] = row.costs;
  json["debt"] = row.debt;
  return json;
}

// The action decides which fields mean something. A new day leaves the other four null; a resume
// at record 3 gives record 3 and finish_first as true or false; a refusal gives the exit code and
// the reason, with record and finish_first null. Whether the lock is watched or broken is not
// written here; it follows from the state in the run_lock section.
Json NextRunJson(const NextRun& next) {
  const bool refused = next.action == NextAction::kRefused;
  Json json = Json::object();
  json["action"] = ActionName(next.action);
  json["record"] = Either(!refused && next.action != NextAction::kNewDay, next.record);
  json["finish_first"] =
      Either(next.action == NextAction::kResume || next.action == NextAction::kFinishThenNewDay, next.finish_first);
  json["exit_code"] = Either(refused, next.exit_code);
  json["reason"] = Either(refused, next.reason);
  return json;
}

Json JournalJson(const JournalSection& s) {
  Json json = Json::object();
  AddHeader(json, s.file);
  json["present"] = s.present;
  json["damage"] = OptionalString(s.damage);
  json["torn_bytes"] = s.torn_bytes;
  // Stays null when the journal has no whole entry, or could not be read or parsed.
  Json day = nullptr;
  if (s.day) {
    day = Json::object();
    day["date"] = s.day->date;
    day["stamp"] = s.day->stamp;
    day["records"] = s.day->records;
  }
  json["day"] = std::move(day);
  // Null without a day, because false would read as a pass that is still going on.
  json["pass_complete"] = Either(s.day.has_value(), s.pass_complete);
  json["handled_through"] = s.handled_through;
  json["done"] = Rows(s.done, JournalDoneJson);
  json["under_way"] = s.under_way ? UnderWayJson(*s.under_way) : Json(nullptr);
  json["to_do"] = s.to_do;
  json["next_run"] = NextRunJson(s.next_run);
  return json;
}

Json ConfigJson(const ConfigSection& s) {
  Json json = Json::object();
  AddHeader(json, s.file);
  json["present"] = s.present;
  json["game_path"] = OptionalString(s.game_path);
  // With a game path, one of directory and mapping_problem is set; without one, all three are
  // null.
  json["directory"] = OptionalString(s.directory);
  json["mapping_problem"] = OptionalString(s.mapping_problem);
  return json;
}

Json RosterRowJson(const RosterRow& row) {
  Json json = Json::object();
  json["record"] = row.record;
  json["handle"] = row.handle;
  json["name"] = row.name;
  json["has_shop"] = row.has_shop;
  json["shop_name"] = row.shop_name;
  json["kind"] = row.kind;
  json["kind_name"] = row.kind_name;
  json["day_count"] = row.day_count;
  Json workers = Json::object();
  workers["kind1"] = row.workers.kind1;
  workers["kind2"] = row.workers.kind2;
  workers["other"] = row.workers.other;
  json["workers"] = std::move(workers);
  json["wages"] = row.wages;
  return json;
}

Json RosterJson(const RosterSection& s) {
  Json json = Json::object();
  AddHeader(json, s.file);
  // An unread file gives an empty list as well; the reason in the header tells it from a roster
  // without records.
  json["records"] = Rows(s.rows, RosterRowJson);
  json["partial_record_bytes"] = s.partial_bytes;
  return json;
}

Json HostRowJson(const HostRow& row) {
  Json json = Json::object();
  json["position"] = row.position;
  json["name"] = row.name;
  json["gold"] = row.gold;
  json["bank"] = row.bank;
  return json;
}

Json HostJson(const HostSection& s) {
  Json json = Json::object();
  AddHeader(json, s.file);
  json["record_count"] = s.record_count;
  json["partial_record_bytes"] = s.partial_bytes;
  // The key is left out when the rows were not asked for, as in a module report. An empty list
  // would contradict a record_count above 0.
  if (s.list_records) json["records"] = Rows(s.rows, HostRowJson);
  return json;
}

Json OwnerJson(const OwnerRow& row) {
  // `found` has three states: unknown when the host file was not read, false, and true. Unknown is
  // folded into false here, so the four owner fields below are null in both cases, while the
  // "found" key itself still tells null from false.
  const bool found = row.found.value_or(false);
  Json json = Json::object();
  json["record"] = row.record;
  json["handle"] = row.handle;
  json["found"] = Either(row.found.has_value(), found);
  json["host_position"] = Either(found, row.host_position);
  json["mail_file"] = Either(found, row.mail_file);
  json["gold"] = Either(found, row.gold);
  json["bank"] = Either(found, row.bank);
  return json;
}

Json LedgerRowJson(const LedgerRow& row) {
  Json json = Json::object();
  json["record"] = row.record;
  json["name"] = row.name;
  json["handle"] = row.handle;
  json["amount"] = row.amount;
  json["carried"] = row.carried;
  return json;
}

Json LedgerJson(const LedgerSection& s) {
  Json json = Json::object();
  AddHeader(json, s.file);
  json["present"] = s.present;
  json["entries"] = Rows(s.rows, LedgerRowJson);
  json["partial_record_bytes"] = s.partial_bytes;
  return json;
}

Json LeftoverJson(const LeftoverRow& row) {
  Json json = Json::object();
  json["name"] = row.name;
  json["path"] = row.path;
  json["role"] = row.is_lock ? "lock" : "temporary";
  json["belongs_to"] = row.belongs_to;
  json["age_ms"] = row.age_ms;
  // Staleness is judged for locks alone; false on a temporary file would suggest that it had been
  // judged.
  json["stale"] = Either(row.is_lock, row.stale);
  return json;
}

Json ProblemJson(const Problem& problem) {
  Json json = Json::object();
  json["text"] = problem.text;
  // 0 means that the problem has no error number of its own. It still counts for the exit code,
  // which is 1 when no problem has a number.
  json["error"] = Either(problem.error != 0, problem.error);
  return json;
}

// Sets `key` to `section` through `convert`; a module report sets null for
// a missing section, a one-file report leaves the key out.
template <typename Section, typename Convert>
void AddSection(Json& json, bool module, const char* key, const std::optional<Section>& section,
                Convert convert) {
  if (!module && !section) return;
  json[key] = section ? convert(*section) : Json(nullptr);
}

}  // namespace

// The error text need not come from a report, so it may hold ill-formed UTF-8. The replace handler
// puts a replacement character there, where the strict one would throw.
std::string RenderJsonError(const std::string& error, int exit_code) {
  Json json = Json::object();
  json["error"] = error;
  json["exit_code"] = exit_code;
  return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string RenderJson(const Report& report) {
  // A set directory marks a module report; BuildFileReport leaves it empty.
  const bool module = !report.directory.empty();
  Json json = Json::object();
  if (module) {
    json["directory"] = report.directory;
    json["program_file"] = OptionalString(report.program_file);
  } else {
    json["file"] = report.file;
    json["kind"] = report.kind;
  }
  AddSection(json, module, "run_lock", report.run_lock, RunLockJson);
  AddSection(json, module, "daily_guard", report.daily_guard, DailyGuardJson);
  AddSection(json, module, "journal", report.journal, JournalJson);
  AddSection(json, module, "config", report.config, ConfigJson);
  AddSection(json, module, "roster", report.roster, RosterJson);
  AddSection(json, module, "host_file", report.host, HostJson);
  // The owners, like the leftovers below, are a bare list without a file header, so a lambda makes
  // an array where the other sections make an object.
  AddSection(json, module, "fast_food", report.owners,
             [](const std::vector<OwnerRow>& rows) { return Rows(rows, OwnerJson); });
  AddSection(json, module, "ledger", report.ledger, LedgerJson);
  AddSection(json, module, "locks_and_temporary_files", report.leftovers,
             [](const std::vector<LeftoverRow>& rows) { return Rows(rows, LeftoverJson); });
  json["problems"] = Rows(report.problems, ProblemJson);
  json["exit_code"] = report.ExitCode();
  // The strict dump cannot fail: every text of a report is well-formed
  // UTF-8 (see report.h).
  return json.dump(2, ' ', false, Json::error_handler_t::strict) + "\n";
}

}  // namespace tallyrn::inspect
