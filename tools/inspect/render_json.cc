#include "inspect/json_writer.h"
#include "inspect/render.h"

namespace tallyrn::inspect {
namespace {

void OptionalString(JsonWriter& json, const char* key, const std::optional<std::string>& value) {
  json.Key(key);
  if (value) json.String(*value);
  else json.Null();
}

void Member(JsonWriter& json, const char* key, const std::string& value) {
  json.Key(key);
  json.String(value);
}

void Member(JsonWriter& json, const char* key, int64_t value) {
  json.Key(key);
  json.Number(value);
}

void Flag(JsonWriter& json, const char* key, bool value) {
  json.Key(key);
  json.Bool(value);
}

void WriteHeader(JsonWriter& json, const FileHeader& header) {
  Member(json, "file", header.name);
  OptionalString(json, "path", header.path);
  OptionalString(json, "reason", header.reason);
}

void WriteDailyGuard(JsonWriter& json, const DailyGuardSection& s) {
  json.BeginObject();
  WriteHeader(json, s.file);
  Flag(json, "present", s.present);
  OptionalString(json, "stamp", s.stamp);
  OptionalString(json, "modified", s.modified);
  Member(json, "today_stamp", s.today_stamp);
  Member(json, "today", s.today);
  Flag(json, "refused", s.refused);
  json.EndObject();
}

void WriteConfig(JsonWriter& json, const ConfigSection& s) {
  json.BeginObject();
  WriteHeader(json, s.file);
  Flag(json, "present", s.present);
  OptionalString(json, "game_path", s.game_path);
  OptionalString(json, "directory", s.directory);
  OptionalString(json, "mapping_problem", s.mapping_problem);
  json.EndObject();
}

void WriteRosterRow(JsonWriter& json, const RosterRow& row) {
  json.BeginObject();
  Member(json, "position", static_cast<int64_t>(row.position));
  Member(json, "handle", row.handle);
  Member(json, "name", row.name);
  Flag(json, "has_shop", row.has_shop);
  Member(json, "shop_name", row.shop_name);
  Member(json, "kind", row.kind);
  Member(json, "kind_name", row.kind_name);
  Member(json, "day_count", row.day_count);
  json.Key("workers");
  json.BeginObject();
  Member(json, "kind1", row.workers.kind1);
  Member(json, "kind2", row.workers.kind2);
  Member(json, "other", row.workers.other);
  json.EndObject();
  Member(json, "wages", row.wages);
  json.EndObject();
}

void WriteRoster(JsonWriter& json, const RosterSection& s) {
  json.BeginObject();
  WriteHeader(json, s.file);
  json.Key("records");
  json.BeginArray();
  for (const RosterRow& row : s.rows) WriteRosterRow(json, row);
  json.EndArray();
  Member(json, "partial_record_bytes", static_cast<int64_t>(s.partial_bytes));
  json.EndObject();
}

void WriteHost(JsonWriter& json, const HostSection& s) {
  json.BeginObject();
  WriteHeader(json, s.file);
  Member(json, "record_count", static_cast<int64_t>(s.record_count));
  Member(json, "partial_record_bytes", static_cast<int64_t>(s.partial_bytes));
  if (s.list_records) {
    json.Key("records");
    json.BeginArray();
    for (const HostRow& row : s.rows) {
      json.BeginObject();
      Member(json, "position", static_cast<int64_t>(row.position));
      Member(json, "name", row.name);
      Member(json, "gold", row.gold);
      Member(json, "bank", row.bank);
      json.EndObject();
    }
    json.EndArray();
  }
  json.EndObject();
}

void WriteOwner(JsonWriter& json, const OwnerRow& row) {
  json.BeginObject();
  Member(json, "roster_position", static_cast<int64_t>(row.roster_position));
  Member(json, "handle", row.handle);
  json.Key("found");
  if (row.found) json.Bool(*row.found);
  else json.Null();
  const bool found = row.found.value_or(false);
  json.Key("host_position");
  if (found) json.Number(static_cast<int64_t>(row.host_position));
  else json.Null();
  OptionalString(json, "mail_file", found ? std::optional<std::string>(row.mail_file) : std::nullopt);
  for (auto [key, value] : {std::pair{"gold", row.gold}, std::pair{"bank", row.bank}}) {
    json.Key(key);
    if (found) json.Number(value);
    else json.Null();
  }
  json.EndObject();
}

void WriteLedger(JsonWriter& json, const LedgerSection& s) {
  json.BeginObject();
  WriteHeader(json, s.file);
  Flag(json, "present", s.present);
  json.Key("entries");
  json.BeginArray();
  for (const LedgerRow& row : s.rows) {
    json.BeginObject();
    Member(json, "position", static_cast<int64_t>(row.position));
    Member(json, "name", row.name);
    Member(json, "handle", row.handle);
    Member(json, "amount", row.amount);
    Member(json, "carried", row.carried);
    json.EndObject();
  }
  json.EndArray();
  Member(json, "partial_record_bytes", static_cast<int64_t>(s.partial_bytes));
  json.EndObject();
}

void WriteLeftover(JsonWriter& json, const LeftoverRow& row) {
  json.BeginObject();
  Member(json, "name", row.name);
  Member(json, "path", row.path);
  Member(json, "role", row.is_lock ? "lock" : "temporary");
  Member(json, "belongs_to", row.belongs_to);
  Member(json, "age_ms", row.age_ms);
  json.Key("stale");
  if (row.is_lock) json.Bool(row.stale);
  else json.Null();
  json.EndObject();
}

void WriteProblems(JsonWriter& json, const std::vector<Problem>& problems) {
  json.Key("problems");
  json.BeginArray();
  for (const Problem& problem : problems) {
    json.BeginObject();
    Member(json, "text", problem.text);
    json.Key("error");
    if (problem.error != 0) json.Number(problem.error);
    else json.Null();
    json.EndObject();
  }
  json.EndArray();
}

// Writes `key` with `section` through `write`; a module report writes
// null for a missing section, a one-file report leaves the key out.
template <typename Section, typename Writer>
void WriteSection(JsonWriter& json, bool module, const char* key, const std::optional<Section>& section,
                  Writer write) {
  if (!module && !section) return;
  json.Key(key);
  if (section) write(json, *section);
  else json.Null();
}

template <typename Row, typename Writer>
void WriteRows(JsonWriter& json, const std::vector<Row>& rows, Writer write) {
  json.BeginArray();
  for (const Row& row : rows) write(json, row);
  json.EndArray();
}

}  // namespace

std::string RenderJson(const Report& report) {
  const bool module = !report.directory.empty();
  JsonWriter json;
  json.BeginObject();
  if (module) {
    Member(json, "directory", report.directory);
    OptionalString(json, "program_file", report.program_file);
  } else {
    Member(json, "file", report.file);
    Member(json, "kind", report.kind);
  }
  WriteSection(json, module, "daily_guard", report.daily_guard, WriteDailyGuard);
  WriteSection(json, module, "config", report.config, WriteConfig);
  WriteSection(json, module, "roster", report.roster, WriteRoster);
  WriteSection(json, module, "host_file", report.host, WriteHost);
  WriteSection(json, module, "fast_food", report.owners,
               [](JsonWriter& j, const std::vector<OwnerRow>& rows) { WriteRows(j, rows, WriteOwner); });
  WriteSection(json, module, "ledger", report.ledger, WriteLedger);
  WriteSection(json, module, "locks_and_temporary_files", report.leftovers,
               [](JsonWriter& j, const std::vector<LeftoverRow>& rows) { WriteRows(j, rows, WriteLeftover); });
  WriteProblems(json, report.problems);
  Member(json, "exit_code", report.ExitCode());
  json.EndObject();
  return json.Text();
}

}  // namespace tallyrn::inspect
