// The inspector's view of the run journal DATA\TALLYRN.JNL: journals that
// stopped runs of the program left, what the inspector says of them, and
// whether the program then does what the inspector said it would.

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crc32.h"
#include "economy/records.h"
#include "inspect/display.h"
#include "inspect/module_files.h"
#include "inspect/render.h"
#include "inspect/report.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "run/journal.h"
#include "run/program.h"
#include "run/start_decision.h"
#include "run/shop_config.h"
#include "support/harness.h"
#include "support/process.h"
#include "tools/display_fit.h"

namespace tallyrn::inspect {
namespace {

using testing::FsCall;
using testing::MakeHost;
using testing::DismissWorkers;
using testing::MakeShop;
using testing::ReadBytes;
using testing::RunHarness;
using testing::Tomorrow;
using testing::WriteBytes;
using Json = nlohmann::ordered_json;

// The date comes from the real clock because the inspector and the built binaries read real time
// as well. A night run in-process with this date therefore counts as today's for them, and
// kEarlierDay and Tomorrow() fall on either side of it.
CalendarDate Today() { return RealClock().Today(); }
// Another day than today, as a stopped run of an earlier night left it.
const CalendarDate kEarlierDay{2024, 2, 29};

std::filesystem::path JournalPath(const RunHarness& run) { return run / "DATA" / "TALLYRN.JNL"; }

// The roster: 1 a shop that pays without debt, 2 a shop whose owner is not
// in the host player file, 3 a player without a shop, 4 a shop in debt
// with an entry in the ledger.
std::vector<ShopPlayerRec> Roster(const std::string& debtor = "Owing") {
  // Record numbers in the journal count from 1 in this order, so `roster[0]` is record 1 and the
  // debtor is record 4, the last. Cases that expect `to_do` to be empty while record 4 is under
  // way depend on that order. The third argument of MakeShop is 0 for the one player without a
  // shop.
  std::vector<ShopPlayerRec> roster = {MakeShop("payer", "Pay Er", 1, "Rich Eats"),
                                       MakeShop("ghost", "G H", 1, "Empty"), MakeShop("idle", "I", 0),
                                       MakeShop(debtor, "O W", 1, "Pies")};
  DismissWorkers(roster);
  return roster;
}

// Writes the module that the cases start from: config, roster, host player file, one old mail file
// and the ledger. No journal and no LASTTIME.DAT are written, so a case that changes nothing is a
// first start, predicted as "new_day".
void MakeModule(RunHarness& run, const std::string& debtor = "Owing") {
  std::filesystem::create_directory(run / "HOST");
  ShopConfig config;
  // The config spells the directory `host\` while it is created as HOST, so a run reaches it only
  // if the lookup takes the backslash as a separator and ignores case.
  config.SetGamePath("host\\");
  WriteBytes(run / "DATA" / "SHOP.CFG", ImageOf(config));
  run.WriteRoster(Roster(debtor));
  // A player's place in this file, counted from 0, is the `host_position` the journal reports and
  // the number in the name of the mail file. PAYER is 0 and gets Mail0.DAT, OWING is 1 and gets
  // Mail1.DAT. "ghost" has no entry here, which makes record 2 end as `owner_missing`.
  WriteBytes(run / "HOST" / "player.dat",
             ImageOf(std::vector<HostPlayerRec>{MakeHost("PAYER", 10, 900000, 3), MakeHost("OWING", 70, 80, 5)}));
  WriteBytes(run / "HOST" / "Mail0.DAT", "old mail\r\n");
  DebtRecord entry = DebtRecord::Default();
  // The handle is spelled "Owing" in the roster, "OWING" in the host file and "owing" here, so
  // record 4 gets its debt and its host position only when handles match without regard to case.
  entry.SetHandle("owing");
  entry.SetAmount(1000);
  WriteBytes(run / "DATA" / "MINUS.DAT", ImageOf(DebtRecord::Default()) + ImageOf(entry));
}

// A night of the program in-process on `date`; with `call`, stopped by the
// failure (EIO) of the `skip`+1-th such call on a path ending in `suffix`.
void Night(RunHarness& run, std::optional<FsCall> call = std::nullopt, const std::string& suffix = "",
           int skip = 0, const CalendarDate& date = Today()) {
  // The harness clock sets the date of the night, so one module can hold a journal of an earlier
  // day, of today or of tomorrow.
  run.clock.today = date;
  if (call) run.fs.FailOn(*call, suffix, EIO, skip);
  const Outcome outcome = run.Run();
  // The run must fail exactly when a failure was asked for. Without this check, a suffix that
  // matched no call would leave a finished night, and the case would go on with the wrong journal.
  EXPECT_EQ(outcome.exit_code != 0, call.has_value()) << suffix << ": " << outcome.detail;
  // The harness is used again for the run that follows the inspection, so the planned failure has
  // to go, or that run would stop on it too.
  run.fs.faults.clear();
  run.fs.CloseLeaked();
  // Later runs on this harness happen today even if the night was another day's. That is what
  // turns a journal of kEarlierDay into an old one.
  run.clock.today = Today();
}

// The nights stopped with a record under way at each of its steps, and
// between two records.
void BetweenRecords(RunHarness& run) { Night(run, FsCall::kRead, "DATA/PLAYER.DAT", 2); }
// Record 4 is the only one with a debt, so the first read of MINUS.DAT belongs to its day. Failing
// it leaves records 1 to 3 handled and all three steps of record 4 still to do.
void LedgerToDo(RunHarness& run) { Night(run, FsCall::kRead, "DATA/MINUS.DAT"); }
// Here the ledger was read and its write fails, so the journal already holds the step's beginning:
// `ledger` shows "begun" and not "to_do".
void LedgerBegun(RunHarness& run) { Night(run, FsCall::kWrite, "DATA/MINUS.DAT"); }
// Mail1.DAT is the mail file of host position 1, the debtor, so the stop falls in record 4 after
// its ledger step is done. Most later cases use this journal when they need a record under way.
void MailBegun(RunHarness& run) { Night(run, FsCall::kWrite, "HOST/Mail1.DAT"); }
// The first write to player.dat is record 1's, so one is skipped to stop at record 4's.
void HostBegun(RunHarness& run) { Night(run, FsCall::kWrite, "HOST/player.dat", 1); }
// One write to PLAYER.DAT is let through and the second fails while record 4 is under way. The
// journal still lacks that record's end, so the next start has to finish it.
void RosterLeft(RunHarness& run) { Night(run, FsCall::kWrite, "DATA/PLAYER.DAT", 1); }

// The edit works on the raw bytes and nothing recomputes a checksum afterwards. An edit that
// changes an entry's text makes that entry wrong unless it puts in a whole line made by Entry().
void EditJournal(RunHarness& run, const std::function<void(std::string&)>& edit) {
  std::string journal = ReadBytes(JournalPath(run));
  edit(journal);
  WriteBytes(JournalPath(run), journal);
}

// A journal entry with a right checksum, as the program writes them.
std::string Entry(const std::string& text) {
  // Eight hex digits, a blank and the terminating zero take 10 of the 16 bytes. The checksum
  // covers the text alone, neither the blank before it nor the line end after it.
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08x ", static_cast<unsigned>(Crc32(text)));
  return crc + text + "\n";
}

// The cast comes before the multiplication so that the product is formed in 64 bits whatever the
// width of `time_t`. The result has whole-second steps.
int64_t NowMicros() { return static_cast<int64_t>(time(nullptr)) * 1000000; }

// Runs the inspector in-process on the module directory. It reads through its own RealFileSystem
// and not through `run.fs`, so planned failures cannot reach it, and takes the processes from the
// harness, as the run lock's owner is looked for there.
Report ReportOf(RunHarness& run) {
  RealFileSystem fs;
  return BuildModuleReport(ReadModule(run.dir.path().string(), Environment{}, fs, NowMicros()), run.processes);
}

// Strings come out without their quotes and other values as JSON text, so record 4 gives "4" and
// can be joined into the words that RunDid uses.
std::string Text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// What `next_run` says a run does, in the words of RunDid.
std::string Prediction(const Json& next) {
  // `at` throws when a key is missing, so a report without a decision fails the test instead of
  // giving a wrong phrase.
  const std::string action = next.at("action");
  // The record is null for a refusal and for a new day, so both return before `record` is read.
  if (action == "refused") return "refused " + Text(next.at("exit_code"));
  if (action == "new_day") return "new_day";
  const std::string resume =
      "resume " + Text(next.at("record")) + (next.at("finish_first") == true ? " finishing" : "");
  // With action `finish_then_new_day`, record 4 and `finish_first` true, the result is "resume 4
  // finishing then new_day". With action `resume` and `finish_first` false, record 3 gives just
  // "resume 3".
  return action == "finish_then_new_day" ? resume + " then new_day" : resume;
}

// One line of the run record, taken apart: the word after "tallyrn:" is the name, and each later
// word is stored under the text before its first '='.
struct Event {
  std::string name;
  std::map<std::string, std::string> fields;
};

// The run record's events among the lines of `out`.
std::vector<Event> Events(const std::string& out) {
  std::vector<Event> events;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string time, program, name;
    words >> time >> program >> name;
    // A line whose second word is not "tallyrn:" is no event and is passed over, so other output
    // may stand between the events.
    if (program != "tallyrn:") continue;
    Event event{name, {}};
    for (std::string field; words >> field;) {
      // Words end at blanks, so a value is read up to its first blank. A word without '=' is
      // stored under itself with itself as value, because `npos + 1` wraps to 0. When a key occurs
      // twice, the last value stays.
      const size_t eq = field.find('=');
      event.fields[field.substr(0, eq)] = field.substr(eq + 1);
    }
    events.push_back(event);
  }
  return events;
}

// What a run did, from its record and exit code: "refused N" (it stopped
// before the day, with N), else each night it ran, in order and joined by
// " then ": "new_day", "resume K" and "resume K finishing" (record K under
// way finished first).
std::string RunDid(const std::vector<Event>& events, int exit_code) {
  // The exit code alone decides this answer; the events are not looked at, so a failed run never
  // matches a prediction of a started night.
  if (exit_code != 0) return "refused " + std::to_string(exit_code);
  std::string did, resume_at;
  for (const Event& e : events) {
    if (e.name == "night") {
      // Each `night` event sets this afresh: the record for a resumed night, empty for a new day.
      // A `resumed` event is thus compared with the night it belongs to and not with an earlier
      // one.
      resume_at = e.fields.at("mode") == "resume" ? e.fields.at("resume_at") : "";
      did += (did.empty() ? "" : " then ") + (resume_at.empty() ? "new_day" : "resume " + resume_at);
    } else if (e.name == "resumed" && !resume_at.empty() && e.fields.at("record") == resume_at) {
      // Only the record that the night resumed at counts. A night event with `mode=resume
      // resume_at=4`, then `resumed` with `record=4`, then a night in another mode give "resume
      // 4", "resume 4 finishing" and "resume 4 finishing then new_day" in turn.
      did += " finishing";
      // Clearing it keeps a second `resumed` event in the same night from adding the word again.
      resume_at.clear();
    }
  }
  // A run that exits with 0 but logs no night gives "no start", which no prediction equals, so the
  // comparison fails.
  return did.empty() ? "no start" : did;
}

using Expectations = std::vector<std::pair<std::string, std::string>>;

// One journal and what must be true of it. `make` runs on a fresh module from MakeModule, and
// `prediction` is checked twice, against the inspector's answer and against what the run then did.
struct JournalCase {
  const char* name;
  std::function<void(RunHarness&)> make;
  std::string prediction;  // as RunDid says it
  Expectations expect;     // JSON pointers into "journal"
};

// The offset is fixed although the date in the first entry changes with the day the test runs, so
// the `day` entry must take 50 bytes for every date used here. A change to the length of that
// entry moves this number.
const std::string kDamage = "entry 2 (at byte 50): its checksum or form is wrong";

const std::string kNoProgramFile = "neither TALLYRN.EXE nor tallyrn is in the module's directory";

// The reason names the journal and the stamp but no modification time, which is why the cases that
// shift the time of LASTTIME.DAT can expect the same text.
const std::string kRunToday =
    "already run today: the run journal holds today's night with its pass complete, and LASTTIME.DAT today's stamp";

// Moves LASTTIME.DAT's modification time by `hours`, as a file server whose
// clock differs from this machine's stamps it, or a `touch`.
void ShiftStampTime(RunHarness& run, int hours) {
  // The file must exist, as this overload throws otherwise, and it must already have its final
  // content, since writing it later would set the time back to now.
  std::filesystem::last_write_time(run / "LASTTIME.DAT",
                                   std::filesystem::file_time_type::clock::now() + std::chrono::hours(hours));
}

// Why a start is refused when a file holds (`held`) a night of a date
// after today.
std::string LaterNight(const std::string& held) { return held + ", a date after today, " + DateText(Today()); }

// The table is built before main, in order of definition with the constants above it, so strings
// such as kDamage and kRunToday have to stay above. Today() in an expected value is evaluated
// then, while the bodies of the lambdas run later, one per case.
const JournalCase kJournalCases[] = {
    // The run refuses beside no file of its own before it looks at anything.
    {"none, and no program file", [](RunHarness& run) { std::filesystem::remove(run / "tallyrn"); }, "refused 1",
     {{"/next_run/action", "refused"}, {"/next_run/exit_code", "1"}, {"/next_run/reason", kNoProgramFile}}},
    {"today's, a shop under way, and no program file",
     [](RunHarness& run) {
       // The night has to run before the program file is removed, because a run without that file
       // refuses at once and would leave no journal.
       MailBegun(run);
       std::filesystem::remove(run / "tallyrn");
     },
     "refused 1", {{"/under_way/record", "4"}, {"/next_run/exit_code", "1"}, {"/next_run/reason", kNoProgramFile}}},
    {"none", [](RunHarness&) {}, "new_day",
     {{"/present", "false"}, {"/day", "null"}, {"/pass_complete", "null"}, {"/done", "[]"}, {"/under_way", "null"},
      {"/next_run/action", "new_day"}, {"/next_run/record", "null"}, {"/next_run/exit_code", "null"}}},
    {"none, and LASTTIME.DAT of today",
     [](RunHarness& run) { WriteBytes(run / "LASTTIME.DAT", DateStamp(Today()).str() + "\r\n"); }, "refused 2",
     {{"/present", "false"}, {"/next_run/action", "refused"}, {"/next_run/exit_code", "2"}}},
    {"today's, finished", [](RunHarness& run) { Night(run); }, "refused 2",
     {{"/day/date", DateText(Today())},
      {"/day/stamp", DateStamp(Today()).str()},
      {"/day/records", "4"},
      {"/pass_complete", "true"},
      {"/handled_through", "4"},
      {"/done/0", R"({"record":1,"handle":"payer","outcome":"complete"})"},
      {"/done/1", R"({"record":2,"handle":"ghost","outcome":"owner_missing"})"},
      {"/done/2", R"({"record":4,"handle":"Owing","outcome":"complete"})"},
      {"/under_way", "null"},
      {"/to_do", "[]"},
      {"/next_run/action", "refused"},
      {"/next_run/reason", kRunToday}}},
    {"today's, finished, LASTTIME.DAT deleted",
     [](RunHarness& run) {
       Night(run);
       // A complete journal of today does not refuse a start by itself. With the stamp gone the
       // day is run anew, though the journal still shows `pass_complete` true.
       std::filesystem::remove(run / "LASTTIME.DAT");
     },
     "new_day", {{"/pass_complete", "true"}, {"/next_run/action", "new_day"}}},
    {"today's, stopped between records", BetweenRecords, "resume 3",
     {{"/pass_complete", "false"}, {"/handled_through", "2"}, {"/done/1/outcome", "owner_missing"}, {"/under_way", "null"},
      {"/to_do", "[3,4]"}, {"/next_run/action", "resume"}, {"/next_run/record", "3"},
      {"/next_run/finish_first", "false"}}},
    {"today's, record 4 under way before its ledger step", LedgerToDo, "resume 4 finishing",
     {{"/handled_through", "3"},
      {"/under_way/record", "4"},
      {"/under_way/handle", "Owing"},
      {"/under_way/host_position", "1"},
      {"/under_way/steps", R"({"ledger":"to_do","mail":"to_do","host":"to_do"})"},
      {"/to_do", "[]"},
      {"/next_run/action", "resume"},
      {"/next_run/record", "4"},
      {"/next_run/finish_first", "true"}}},
    {"today's, record 4 in its ledger step", LedgerBegun, "resume 4 finishing",
     {{"/under_way/steps", R"({"ledger":"begun","mail":"to_do","host":"to_do"})"}}},
    // The host file's change is read and told before the mail's, and the
    // two steps' done entries go with the record's end, once the pause has
    // synced both files: the journal shows them begun until then, and the
    // files tell the next start what was done.
    {"today's, record 4 in its mail step", MailBegun, "resume 4 finishing",
     {{"/under_way/steps", R"({"ledger":"done","mail":"begun","host":"begun"})"}}},
    {"today's, record 4 in its host step", HostBegun, "resume 4 finishing",
     {{"/under_way/steps", R"({"ledger":"done","mail":"begun","host":"begun"})"}}},
    {"today's, record 4 written back but not complete", RosterLeft, "resume 4 finishing",
     {{"/under_way/steps", R"({"ledger":"done","mail":"begun","host":"begun"})"}}},
    {"today's, record 1 without debt in its mail step",
     [](RunHarness& run) { Night(run, FsCall::kWrite, "HOST/Mail0.DAT"); }, "resume 1 finishing",
     {{"/handled_through", "0"},
      {"/done", "[]"},
      {"/under_way/record", "1"},
      {"/under_way/debt", "0"},
      {"/under_way/steps", R"({"ledger":"not_needed","mail":"begun","host":"begun"})"},
      {"/to_do", "[2,3,4]"}}},
    {"today's, unfinished, LASTTIME.DAT deleted",
     [](RunHarness& run) {
       MailBegun(run);
       // With an unfinished night the missing stamp changes nothing: the journal alone says where
       // to resume, so the prediction equals that of the same journal with LASTTIME.DAT in place.
       std::filesystem::remove(run / "LASTTIME.DAT");
     },
     "resume 4 finishing", {{"/next_run/action", "resume"}}},
    // The journal, not LASTTIME.DAT's modification time, tells that today's
    // night ran: a file server's clock behind this machine's stamps the
    // file on the day before (at midnight), one ahead on the day after,
    // and a `touch` at any time.
    {"today's, finished, LASTTIME.DAT written the day before",
     [](RunHarness& run) {
       Night(run);
       ShiftStampTime(run, -24);
     },
     "refused 2", {{"/pass_complete", "true"}, {"/next_run/exit_code", "2"}, {"/next_run/reason", kRunToday}}},
    {"today's, finished, LASTTIME.DAT written the day after",
     [](RunHarness& run) {
       Night(run);
       ShiftStampTime(run, 24);
     },
     "refused 2", {{"/next_run/exit_code", "2"}, {"/next_run/reason", kRunToday}}},
    {"today's, finished, LASTTIME.DAT touched 30 days on",
     [](RunHarness& run) {
       Night(run);
       ShiftStampTime(run, 30 * 24);
     },
     "refused 2", {{"/next_run/exit_code", "2"}, {"/next_run/reason", kRunToday}}},
    {"today's, unfinished, LASTTIME.DAT written the day before",
     [](RunHarness& run) {
       MailBegun(run);
       ShiftStampTime(run, -24);
     },
     "resume 4 finishing", {{"/next_run/action", "resume"}}},
    // A night of a later date: this machine's clock or time zone is behind
    // the one that ran it. The start is refused until that date has come.
    {"a later date's, finished",
     [](RunHarness& run) { Night(run, std::nullopt, "", 0, Tomorrow()); }, "refused 75",
     {{"/day/date", DateText(Tomorrow())},
      {"/next_run/action", "refused"},
      {"/next_run/exit_code", "75"},
      {"/next_run/reason", LaterNight("the run journal holds the night of " + DateText(Tomorrow()))}}},
    {"a later date's, record 4 under way",
     [](RunHarness& run) { Night(run, FsCall::kWrite, "HOST/Mail1.DAT", 0, Tomorrow()); }, "refused 75",
     {{"/under_way/record", "4"}, {"/next_run/exit_code", "75"}}},
    {"a later date's, finished, LASTTIME.DAT deleted",
     [](RunHarness& run) {
       Night(run, std::nullopt, "", 0, Tomorrow());
       // The date in the journal is enough for the refusal. Unlike today's finished night, a later
       // date's is not opened for a new day by deleting the stamp.
       std::filesystem::remove(run / "LASTTIME.DAT");
     },
     "refused 75", {{"/next_run/exit_code", "75"}}},
    // Without a journal, LASTTIME.DAT tells a later night only when it holds
    // the stamp of the date it was written on.
    {"none, and LASTTIME.DAT of a later date with that date's stamp",
     [](RunHarness& run) {
       WriteBytes(run / "LASTTIME.DAT", DateStamp(Tomorrow()).str() + "\r\n");
       // Stamp and modification time now name the same date, tomorrow, so the file counts as a
       // later night's. In the next case the time is the same but the stamp is today's, the two
       // disagree, and a new day starts.
       ShiftStampTime(run, 24);
     },
     "refused 75",
     {{"/present", "false"},
      {"/next_run/exit_code", "75"},
      {"/next_run/reason",
       LaterNight("LASTTIME.DAT holds the stamp of " + DateText(Tomorrow()) + ", the date it was written on")}}},
    {"none, and LASTTIME.DAT of a later date with today's stamp",
     [](RunHarness& run) {
       WriteBytes(run / "LASTTIME.DAT", DateStamp(Today()).str() + "\r\n");
       ShiftStampTime(run, 24);
     },
     "new_day", {{"/next_run/action", "new_day"}}},
    // An earlier date's unfinished night is finished for its date, from the
    // first record it had not handled; then today's night runs.
    {"an earlier day's, record 4 under way",
     [](RunHarness& run) { Night(run, FsCall::kWrite, "HOST/Mail1.DAT", 0, kEarlierDay); },
     "resume 4 finishing then new_day",
     {{"/day/date", "2024-02-29"},
      {"/day/stamp", DateStamp(kEarlierDay).str()},
      {"/under_way/steps", R"({"ledger":"done","mail":"begun","host":"begun"})"},
      {"/next_run/action", "finish_then_new_day"},
      {"/next_run/record", "4"},
      {"/next_run/finish_first", "true"}}},
    {"an earlier day's, stopped between records",
     [](RunHarness& run) { Night(run, FsCall::kRead, "DATA/PLAYER.DAT", 2, kEarlierDay); }, "resume 3 then new_day",
     {{"/pass_complete", "false"},
      {"/to_do", "[3,4]"},
      {"/next_run/action", "finish_then_new_day"},
      {"/next_run/record", "3"},
      {"/next_run/finish_first", "false"}}},
    {"an earlier day's, record 1 under way, LASTTIME.DAT deleted",
     [](RunHarness& run) {
       // Mail0.DAT belongs to host position 0, so the stop falls in record 1, before any record is
       // handled, and the old night is finished from its first record.
       Night(run, FsCall::kWrite, "HOST/Mail0.DAT", 0, kEarlierDay);
       std::filesystem::remove(run / "LASTTIME.DAT");
     },
     "resume 1 finishing then new_day", {{"/next_run/action", "finish_then_new_day"}}},
    {"an earlier day's, finished",
     [](RunHarness& run) { Night(run, std::nullopt, "", 0, kEarlierDay); }, "new_day",
     {{"/day/date", "2024-02-29"}, {"/pass_complete", "true"}, {"/next_run/action", "new_day"}}},
    {"damaged in the middle",
     [](RunHarness& run) {
       MailBegun(run);
       // Flipping the lowest bit of the 'o' in "token" makes it an 'n'. Length and line end stay
       // as they were, so only the checksum tells. Whole entries follow this one, so it is
       // reported as damage and not as a torn end.
       EditJournal(run, [](std::string& j) { j[j.find("run token=") + 5] ^= 1; });
     },
     "refused 100",
     {{"/damage", kDamage},
      {"/day", "null"},
      {"/under_way", "null"},
      {"/next_run/action", "refused"},
      {"/next_run/exit_code", "100"},
      {"/next_run/reason", "DATA\\TALLYRN.JNL is damaged: " + kDamage}}},
    {"torn at the end: no line end",
     [](RunHarness& run) {
       MailBegun(run);
       // The added text is 8 + 1 + 7 = 16 bytes, the number expected in `torn_bytes`. It has no
       // line end, so it counts as an entry that was cut short while being written, and the rest
       // of the journal stays in force.
       EditJournal(run, [](std::string& j) { j += "0badf00d mail_do"; });
     },
     "resume 4 finishing",
     {{"/damage", "null"},
      {"/torn_bytes", "16"},
      {"/under_way/steps", R"({"ledger":"done","mail":"begun","host":"begun"})"},
      {"/next_run/action", "resume"}}},
    {"torn at the end: a wrong checksum",
     [](RunHarness& run) {
       MailBegun(run);
       // The line is complete, 8 + 1 + 9 + 1 + 8 + 1 = 28 bytes, but its checksum does not fit. As
       // the last entry it is treated as torn, and the mail step stays "begun" despite the
       // "mail_done" in it.
       EditJournal(run, [](std::string& j) { j += "12345678 mail_done record=4\n"; });
     },
     "resume 4 finishing", {{"/torn_bytes", "28"}, {"/under_way/steps/mail", "begun"}}},
    {"today's, a journaled record renamed in the roster",
     [](RunHarness& run) {
       MailBegun(run);
       std::vector<ShopPlayerRec> roster = Roster();
       // The change from "payer" to "Payer" is one of case only and still counts as another
       // handle. Record 1 was already done, so the check covers handled records and not just the
       // one under way.
       roster[0].SetHandle("Payer");
       run.WriteRoster(roster);
     },
     "refused 100",
     {{"/under_way/record", "4"},
      {"/next_run/action", "refused"},
      {"/next_run/reason",
       "DATA\\TALLYRN.JNL does not agree with the roster: record 1 has another handle than the journal recorded "
       "for it"}}},
    // The start puts the record back from the journal before it compares.
    {"today's, a done record's first sector left as zeros by the disk",
     [](RunHarness& run) {
       MailBegun(run);
       std::string roster = ReadBytes(run / "DATA" / "PLAYER.DAT");
       // The zeros wipe the start of record 1, its handle included. Compared as it stands, the
       // roster would contradict the journal and the run would be refused.
       roster.replace(0, 512, 512, '\0');
       WriteBytes(run / "DATA" / "PLAYER.DAT", roster);
     },
     "resume 4 finishing", {{"/next_run/action", "resume"}, {"/next_run/record", "4"}}},
    {"today's, the record under way gone from the roster",
     [](RunHarness& run) {
       MailBegun(run);
       std::vector<ShopPlayerRec> roster = Roster();
       // Record 4 is the last in the roster, so dropping the last element removes the very record
       // that the journal has under way.
       roster.pop_back();
       run.WriteRoster(roster);
     },
     "refused 100",
     {{"/next_run/reason", "DATA\\TALLYRN.JNL does not agree with the roster: record 4 is no longer in the roster"}}},
    {"today's, a record renamed and the record under way gone: the run looks at the last first",
     [](RunHarness& run) {
       MailBegun(run);
       std::vector<ShopPlayerRec> roster = Roster();
       roster[0].SetHandle("Payer");
       roster.pop_back();
       run.WriteRoster(roster);
     },
     "refused 100",
     {{"/next_run/reason", "DATA\\TALLYRN.JNL does not agree with the roster: record 4 is no longer in the roster"}}},
    {"an earlier day's, the record under way renamed",
     [](RunHarness& run) {
       Night(run, FsCall::kWrite, "HOST/Mail1.DAT", 0, kEarlierDay);
       // "Owen" replaces "Owing" as record 4. The night of an earlier day is held against the
       // present roster just as today's is, so it is refused and the new day does not start
       // either.
       run.WriteRoster(Roster("Owen"));
     },
     "refused 100",
     {{"/next_run/reason",
       "DATA\\TALLYRN.JNL does not agree with the roster: record 4 has another handle than the journal recorded "
       "for it"}}},
};

// Strings lose their quotes and other values become compact JSON, so an expected value is written
// as `refused`, `null` or `[3,4]`. The ordered JSON type keeps the keys as rendered, so an
// expected object also checks their order.
std::string Dump(const Json& json) { return json.is_string() ? json.get<std::string>() : json.dump(); }

// Each journal as the inspector shows it, and the program run on it
// afterwards doing what the inspector said.
TEST(InspectJournal, ShowsTheJournalAndWhatTheRunThenDoes) {
  for (const JournalCase& c : kJournalCases) {
    RunHarness run;
    MakeModule(run);
    c.make(run);
    // The report has to be taken before the program runs, since that run changes the journal it
    // describes.
    const Json journal = Json::parse(RenderJson(ReportOf(run)))["journal"];
    for (const auto& [pointer, value] : c.expect) {
      const Json::json_pointer at(pointer);
      // Looking for the pointer first turns a missing key into one failure. `at` would throw and
      // end the test for all later cases. A key that is there with the value null passes.
      if (!journal.contains(at)) {
        ADD_FAILURE() << c.name << ": no " << pointer << " in " << journal.dump(1);
        continue;
      }
      EXPECT_EQ(Dump(journal.at(at)), value) << c.name << ": " << pointer;
    }
    EXPECT_EQ(Prediction(journal["next_run"]), c.prediction) << c.name;
    // The log goes to a directory of its own so that no extra file lies in the module while the
    // run looks at it.
    testing::TempDir log_dir;
    const std::string log = (log_dir / "run.log").string();
    // A run on the same harness, with no failure planned and today's date, acts on the journal
    // just inspected. What its log shows is then compared with the same `prediction` as the
    // inspector's answer.
    const Outcome outcome = run.Run({"--log", log});
    EXPECT_EQ(RunDid(Events(ReadBytes(log)), outcome.exit_code), c.prediction) << c.name << ": " << outcome.detail;
    // A journal the run will not act on: the run says why as the inspector did.
    const std::string disagrees = " does not agree with the roster: ";
    const std::string reason = Dump(journal["next_run"]["reason"]);
    std::string why = journal["damage"].is_string() ? journal["damage"].get<std::string>() : "";
    // Only the part after the marker is kept, such as "record 4 is no longer in the roster", as
    // the run may put other words around it. A null reason becomes the text "null", holds no
    // marker and leaves `why` as it was.
    if (const size_t at = reason.find(disagrees); at != std::string::npos) why = reason.substr(at + disagrees.size());
    if (!why.empty()) {
      EXPECT_NE(outcome.detail.find(why), std::string::npos) << c.name << ": " << outcome.detail;
    }
  }
}

// The lines of the journal's part of the text report.
std::string JournalPart(const std::string& text) {
  const size_t start = text.find("\nDATA\\TALLYRN.JNL ");
  // A missing part returns the whole text with a note, so the failed comparison shows what the
  // report did contain.
  if (start == std::string::npos) return "no journal part in:\n" + text;
  // The part runs to the blank line after it and keeps one line end. If `start` is 10 and the
  // blank line is found at 50, 40 characters from 11 are taken, the last of them the line end at
  // 50. Without a blank line the part reaches to the end of the text.
  return text.substr(start + 1, text.find("\n\n", start + 1) - start);
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty, or the loop would find a match at every position without end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(InspectJournal, TextOfARecordUnderWay) {
  RunHarness run;
  MakeModule(run);
  MailBegun(run);
  // The earnings, costs and debt are taken from the journal instead of being worked out here, so
  // the test checks that the text shows the recorded values. `shop` is a copy because the parsed
  // journal is gone at the end of the statement.
  const RecordedShop shop = *ParseJournal(ReadBytes(JournalPath(run))).day->InFlight()->shop;
  ASSERT_NE(shop.tally.Debt, 0);
  // Record 3 has no shop: it counts among "records 1 to 3 handled" but gets no line under "Done".
  // The names beginning with '$' stand for values that differ between runs and are filled in
  // below.
  std::string expected =
      "DATA\\TALLYRN.JNL ($DIR/DATA/TALLYRN.JNL): the day of $TODAY, stamp \"$STAMP\", 4 records in the roster then\n"
      "  the pass is not complete; records 1 to 3 handled\n"
      "  Record  Handle  Done\n"
      "       1  payer   complete\n"
      "       2  ghost   owner missing\n"
      "  record 4 under way: handle \"Owing\", host position 1, earned $EARNED, costs $COSTS, debt $DEBT\n"
      "    ledger done, mail begun, host begun\n"
      "  still to do: none\n"
      "  a run started now breaks the run lock, then resumes today's day at record 4, finishing that record's day "
      "first with its recorded values\n";
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"$DIR", run.dir.path().string()},
           {"$TODAY", DateText(Today())},
           {"$STAMP", DateStamp(Today()).str()},
           {"$EARNED", std::to_string(shop.tally.EarnedShown)},
           {"$COSTS", std::to_string(shop.tally.CostsShown)},
           {"$DEBT", std::to_string(shop.tally.Debt)}}) {
    expected = Replace(expected, from, to);
  }
  const std::string text = RenderText(ReportOf(run));
  EXPECT_EQ(JournalPart(text), expected);
  // LASTTIME.DAT's part says what it allows, not what the run does.
  EXPECT_NE(text.find("\n  a new day is refused: today's stamp, written today\n"), std::string::npos) << text;
}

TEST(InspectJournal, TextOfEachKindOfJournal) {
  struct Case {
    const char* name;
    std::function<void(RunHarness&)> make;
    std::vector<std::string> lines;  // whole lines of the text report ($DIR expanded)
    // A value of 0 means that the exit code is not checked, not that it has to be 0.
    int exit_code;
  };
  // The same words must appear in three places of the report: the heading of the journal's part,
  // the sentence on the next run, and the list of problems.
  const std::string damage =
      "damaged: entry 2 (at byte 50): its checksum or form is wrong";
  const Case cases[] = {
      {"none", [](RunHarness&) {},
       {"DATA\\TALLYRN.JNL ($DIR/DATA/TALLYRN.JNL): absent", "  a run started now starts a new day"}, 0},
      {"today's, finished", [](RunHarness& run) { Night(run); },
       {"  the pass is complete", "  a run started now is refused as already run today (exit code 2)"}, 0},
      {"today's, stopped between records", BetweenRecords,
       {"  the pass is not complete; records 1 to 2 handled", "  still to do: records 3 to 4",
        "  a run started now resumes today's day at record 3"},
       0},
      {"today's, record 1 without debt in its mail step",
       [](RunHarness& run) { Night(run, FsCall::kWrite, "HOST/Mail0.DAT"); },
       {"  the pass is not complete; no record handled", "    ledger not needed, mail begun, host begun",
        "  still to do: records 2 to 4"},
       0},
      {"an earlier day's, record 4 under way",
       [](RunHarness& run) { Night(run, FsCall::kWrite, "HOST/Mail1.DAT", 0, kEarlierDay); },
       {"DATA\\TALLYRN.JNL ($DIR/DATA/TALLYRN.JNL): the day of 2024-02-29, stamp \"" +
            DateStamp(kEarlierDay).str() + "\", 4 records in the roster then",
        "  a run started now breaks the run lock, then resumes the day of 2024-02-29 at record 4, finishing that "
        "record's day first with its recorded values, and finishes it; then starts a new day"},
       0},
      {"an earlier day's, stopped between records",
       [](RunHarness& run) { Night(run, FsCall::kRead, "DATA/PLAYER.DAT", 2, kEarlierDay); },
       {"  a run started now resumes the day of 2024-02-29 at record 3, and finishes it; then starts a new day"}, 0},
      {"today's, finished, LASTTIME.DAT written the day before",
       [](RunHarness& run) {
         Night(run);
         ShiftStampTime(run, -24);
       },
       {"  a new day is refused: today's stamp, and the journal's night of today is complete",
        "  a run started now is refused as already run today (exit code 2)"},
       0},
      {"a later date's",
       [](RunHarness& run) { Night(run, std::nullopt, "", 0, Tomorrow()); },
       {"  a run started now is refused: the run journal holds the night of " + DateText(Tomorrow()) +
        ", a date after today, " + DateText(Today()) + " (exit code 75)"},
       0},
      {"none, and LASTTIME.DAT of a later date with that date's stamp",
       [](RunHarness& run) {
         WriteBytes(run / "LASTTIME.DAT", DateStamp(Tomorrow()).str() + "\r\n");
         ShiftStampTime(run, 24);
       },
       {"  a new day is refused: the stamp of " + DateText(Tomorrow()) + ", written then, after today"}, 0},
      {"damaged in the middle",
       [](RunHarness& run) {
         MailBegun(run);
         EditJournal(run, [](std::string& j) { j[j.find("run token=") + 5] ^= 1; });
       },
       {"DATA\\TALLYRN.JNL ($DIR/DATA/TALLYRN.JNL): " + damage,
        "  a run started now breaks the run lock, then stops with error 100: DATA\\TALLYRN.JNL is " + damage,
        "  - DATA\\TALLYRN.JNL is " + damage + "; the run stops with error 100 before changing anything"},
       100},
      {"torn at the end",
       [](RunHarness& run) {
         MailBegun(run);
         EditJournal(run, [](std::string& j) { j += "0badf00d mail_do"; });
       },
       {"  and a torn last entry of 16 bytes, which the run cuts off",
        "  a run started now breaks the run lock, then resumes today's day at record 4, finishing that record's day "
        "first with its recorded values"},
       0},
      {"nothing but a torn entry",
       [](RunHarness& run) { WriteBytes(JournalPath(run), "0badf00d da"); },
       {"DATA\\TALLYRN.JNL ($DIR/DATA/TALLYRN.JNL): no whole entry",
        "  and a torn last entry of 11 bytes, which the run cuts off", "  a run started now starts a new day"},
       0},
      {"contradicted by the roster",
       [](RunHarness& run) {
         MailBegun(run);
         run.WriteRoster(Roster("Owen"));
       },
       {"  a run started now breaks the run lock, then stops with error 100: DATA\\TALLYRN.JNL does not agree with "
        "the roster: record 4 has another handle than the journal recorded for it",
        "  - DATA\\TALLYRN.JNL does not agree with the roster: record 4 has another handle than the journal recorded "
        "for it; the run stops with error 100"},
       100},
  };
  for (const Case& c : cases) {
    RunHarness run;
    MakeModule(run);
    c.make(run);
    const Report report = ReportOf(run);
    // The line end put in front lets the first line of the report be found like the others. Each
    // wanted line is searched for with a line end on both sides, so a match on part of a line does
    // not count.
    const std::string text = "\n" + RenderText(report);
    for (const std::string& line : c.lines) {
      const std::string want = Replace(line, "$DIR", run.dir.path().string());
      EXPECT_NE(text.find("\n" + want + "\n"), std::string::npos) << c.name << ": " << want << "\n" << text;
    }
    if (c.exit_code != 0) {
      EXPECT_EQ(report.ExitCode(), c.exit_code) << c.name;
    }
  }
}

// The keys of `json` and of everything in it, in order: {a,b:{c}} for an
// object, [x] for an array with its first element's shape.
std::string Shape(const Json& json) {
  // An array of plain values gives "[]" just as an empty one does, so `to_do[]` holds with or
  // without records in it. The first element stands for the others, which are not looked at.
  if (json.is_array()) return json.empty() ? "[]" : "[" + Shape(json[0]) + "]";
  // Plain values and null add nothing behind their key. An object that is null therefore shows as
  // a bare key, and its inner keys stay unchecked.
  if (!json.is_object()) return "";
  std::string out;
  // The shape of a value follows its key without a colon: a `day` with three keys gives
  // `day{date,stamp,records}`.
  for (const auto& [key, value] : json.items()) out += (out.empty() ? "" : ",") + key + Shape(value);
  return "{" + out + "}";
}

TEST(InspectJournal, JsonKeysInTheirOrder) {
  RunHarness run;
  MakeModule(run);
  // With record 4 under way and two shops done, `day`, `under_way`, `steps` and `done` are all
  // filled, so their inner keys show in the shape. A finished night would leave `under_way` null.
  MailBegun(run);
  const Json json = Json::parse(RenderJson(ReportOf(run)));
  std::string keys;
  // This lists the top-level keys alone. The ordered JSON type keeps them as they stand in the
  // text, where the default type would sort them and hide a change of order.
  for (const auto& [key, value] : json.items()) keys += (keys.empty() ? "" : ",") + key;
  EXPECT_EQ(keys,
            "directory,program_file,run_lock,daily_guard,journal,config,roster,host_file,fast_food,ledger,"
            "locks_and_temporary_files,problems,exit_code");
  EXPECT_EQ(Shape(json["daily_guard"]),
            "{file,path,reason,present,stamp,modified,today_stamp,today,stamped_today,dated_ahead,refused}");
  EXPECT_EQ(Shape(json["journal"]),
            "{file,path,reason,present,damage,torn_bytes,day{date,stamp,records},pass_complete,handled_through,"
            "done[{record,handle,outcome}],under_way{record,handle,steps{ledger,mail,host},host_position,earned,"
            "costs,debt},to_do[],next_run{action,record,finish_first,exit_code,reason}}");
}

TEST(InspectJournal, NoControlByteOfTheJournalReachesTheOutput) {
  // The 8 bytes hold a terminal sequence that clears the screen, a delete, the UTF-8 form of the
  // control character U+009B and a last control byte. The handle of record 2 below has 0x9b as a
  // single byte instead, which is not valid UTF-8.
  const std::string owner("\x1b[2J\x7f\xc2\x9b\x01", 8);
  const std::string ghost("gh\x07ost\x9b", 7);
  const std::function<void(RunHarness&)> journals[] = {
      // Handles of a shop done and of one under way.
      [&](RunHarness& run) {
        std::vector<ShopPlayerRec> roster = Roster(owner);
        roster[1].SetHandle(ghost);
        run.WriteRoster(roster);
        // The host file needs the same odd handle for record 4. Without it the owner would be
        // missing and the record would never come under way, so the handle would not be shown in
        // that place.
        WriteBytes(run / "HOST" / "player.dat",
                   ImageOf(std::vector<HostPlayerRec>{MakeHost("PAYER", 10, 900000, 3), MakeHost(owner, 70, 80, 5)}));
        MailBegun(run);
      },
      // A damage that names an entry's kind.
      [](RunHarness& run) {
        MailBegun(run);
        EditJournal(run, [](std::string& j) {
          // The position just behind the second line end is the start of the third entry. The odd
          // line goes there with a right checksum, so it is rejected for its kind and not for its
          // checksum, and with entries after it, it cannot pass for a torn end.
          const size_t third = j.find('\n', j.find('\n') + 1) + 1;
          j.insert(third, Entry("\x1b]0;x\x07\x9b record=1"));
        });
      },
      // A stamp that no run writes.
      [](RunHarness& run) {
        Night(run);
        EditJournal(run, [](std::string& j) {
          // The whole first line is replaced, line end included, since Entry() brings its own. The
          // checksum is right, so the strange stamp is accepted as the day's and reaches the
          // output.
          j.replace(0, j.find('\n') + 1, Entry("day date=" + DateText(Today()) + " stamp=\x1b[5m\x9b records=4"));
        });
      },
  };
  for (const auto& make : journals) {
    RunHarness run;
    MakeModule(run);
    make(run);
    const Report report = ReportOf(run);
    ASSERT_NE(report.journal, std::nullopt);
    // One of the three must be there, or the output would be free of control bytes merely because
    // nothing of the journal was shown.
    EXPECT_TRUE(report.journal->under_way || report.journal->damage || report.journal->day) << RenderText(report);
    EXPECT_EQ(UnfitForDisplay(RenderText(report), true), "");
    if (report.journal->under_way) {
      // The report itself already holds the handle in displayable form, so both renderers start
      // from the converted text.
      EXPECT_EQ(report.journal->under_way->handle, Glyphs(owner));
    }
    const std::string json_text = RenderJson(report);
    EXPECT_EQ(UnfitForDisplay(json_text, true), "");
    ExpectStringsFit(Json::parse(json_text));
  }
}

// The built inspector's prediction, then the built program run in the
// module: it does what the inspector said, and finishes the day.
TEST(InspectJournal, TheBuiltProgramDoesWhatTheInspectorSays) {
  const std::pair<std::function<void(RunHarness&)>, std::string> cases[] = {
      {MailBegun, "resume 4 finishing"},
      {[](RunHarness& run) { Night(run, FsCall::kWrite, "HOST/Mail1.DAT", 0, kEarlierDay); },
       "resume 4 finishing then new_day"},
  };
  for (const auto& [make, prediction] : cases) {
    RunHarness run;
    MakeModule(run);
    make(run);
    // The built inspector gets no path and works on its current directory, the module. The journal
    // there was left by an in-process night, so the binaries must read what the library code
    // wrote.
    const testing::ProcessResult inspected = testing::RunProcess(TALLYRN_INSPECT_BINARY, {"--json"}, run.dir.path());
    const Json before = Json::parse(inspected.out);
    EXPECT_EQ(Prediction(before["journal"]["next_run"]), prediction) << inspected.out;

    const testing::ProcessResult night = testing::RunProcess(TALLYRN_BINARY, {}, run.dir.path());
    EXPECT_EQ(night.exit_code, 0) << night.err;
    // Without `--log` the events are read from standard output, where the earlier test took them
    // from the log file.
    EXPECT_EQ(RunDid(Events(night.out), night.exit_code), prediction) << night.out;
    const JournalRead after = ParseJournal(ReadBytes(JournalPath(run)));
    ASSERT_TRUE(after.day.has_value()) << prediction;
    // This holds for the earlier day's journal too: after finishing the old night the program ran
    // today's, and the journal now describes that one.
    EXPECT_EQ(after.day->date, Today());
    EXPECT_TRUE(after.day->pass_complete);
    const Json then = Json::parse(testing::RunProcess(TALLYRN_INSPECT_BINARY, {"--json"}, run.dir.path()).out);
    // With the night complete, a second start today has to be refused with exit code 2, and the
    // inspector must say so from the journal and the stamp the built program has just written.
    EXPECT_EQ(Prediction(then["journal"]["next_run"]), "refused 2");
    EXPECT_EQ(then["daily_guard"]["refused"], true);
  }
}

}  // namespace
}  // namespace tallyrn::inspect
