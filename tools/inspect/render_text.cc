/*
 * Lays out a Report as plain text for a person to read. RenderText calls one function for each
 * section that is set, gets back a block of whole lines, and joins the blocks with a blank line
 * between them. The functions share no state; lists go through Table, which aligns by DisplayWidth
 * and not by byte length. They rely on what the report's builders guarantee, such as a reason on a
 * file that was not read, and so dereference several optionals without a test.
 */
#include <algorithm>

#include "inspect/display.h"
#include "inspect/render.h"

namespace tallyrn::inspect {
namespace {

// An aggregate, so a call can write {"Handle"} for a left-aligned column and {"#", true} for a
// right-aligned one.
struct Column {
  const char* title;
  bool right = false;  // numbers are aligned on the right
};

using Row = std::vector<std::string>;

std::string Pad(const std::string& text, size_t width, bool right) {
  // The min keeps the unsigned subtraction from wrapping. A text 4 wide in a width of 6 gets 2
  // blanks; one 8 wide gets none and is kept whole, not cut.
  const std::string blanks(width - std::min(width, DisplayWidth(text)), ' ');
  return right ? blanks + text : text + blanks;
}

// The rows under their titles, indented by two blanks, columns two apart.
std::string Table(const std::vector<Column>& columns, const std::vector<Row>& rows) {
  // Widths start from the titles, so a column is at least as wide as its title: "12" under
  // "Record" is padded to 6.
  std::vector<size_t> widths;
  for (const Column& column : columns) widths.push_back(DisplayWidth(column.title));
  for (const Row& row : rows) {
    // Cells are indexed without a check, so a row needs at least as many cells as there are
    // columns.
    for (size_t c = 0; c < columns.size(); ++c) widths[c] = std::max(widths[c], DisplayWidth(row[c]));
  }
  auto line = [&](const Row& cells) {
    std::string out;
    for (size_t c = 0; c < columns.size(); ++c) out += "  " + Pad(cells[c], widths[c], columns[c].right);
    // Drops the blanks that padding leaves at the end of a line. If the line is blank throughout,
    // the search gives npos, adding 1 wraps to 0, and the whole line is cleared.
    out.erase(out.find_last_not_of(' ') + 1);
    return out + "\n";
  };
  // The titles run through the same lambda as the rows, so a title over a right-aligned column is
  // right-aligned too.
  Row titles;
  for (const Column& column : columns) titles.push_back(column.title);
  std::string out = line(titles);
  for (const Row& row : rows) out += line(row);
  return out;
}

// The path is added only when it differs from the name, so that the same text is not shown twice.
std::string Title(const FileHeader& header) {
  std::string title = header.name;
  if (header.path && *header.path != header.name) title += " (" + *header.path + ")";
  return title;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string Number(int64_t value) { return std::to_string(value); }

// The header must have a reason. Header() in the report's builder sets one exactly when the file
// was not read.
std::string Unread(const FileHeader& header) { return Title(header) + ": not read: " + *header.reason + "\n"; }

std::string RunLockSectionText(const RunLockSection& s) {
  const std::string title = Title(s.file);
  if (!s.present) return title + ": absent: no run under way\n";
  // Must come before the rest: an unread lock has no state for the switch, and its age was not
  // measured.
  if (!s.state) return Unread(s.file);
  std::string out = title + "\n  ";
  if (s.holder) {
    out += "taken by process " + Number(s.holder->pid) + " on host " + s.holder->host + " at " + s.holder->since;
  } else {
    out += "its text names no holder";
  }
  out += "; last written " + Number(s.age_seconds) + " s ago\n";
  // These sentences restate DecideNextRun: held and stopped refuse the run, the other three let it
  // break the lock, unsure after watching it first. A change there needs one here.
  switch (*s.state) {
    case RunLockState::kHeld: return out + "  a run is under way: a run started now is refused\n";
    case RunLockState::kHolderGone: return out + "  its process has ended: a run started now breaks it\n";
    case RunLockState::kStale: return out + "  stale: a run started now breaks it\n";
    case RunLockState::kStopped: return out + "  its run is stopped: a run started now is refused\n";
    case RunLockState::kUnsure:
      return out + "  this machine cannot tell whether its run is alive: a run started now watches its refreshes\n";
  }
  return out;
}

std::string DailyGuardText(const DailyGuardSection& s) {
  std::string out = Title(s.file) + "\n";
  // The stamp and its date are set together, and only for a file that was read. A file that is
  // present without a stamp is therefore an unread one, and its reason can be dereferenced.
  if (!s.present) {
    out += "  absent; today's stamp " + Quoted(s.today_stamp) + " (" + s.today + ")\n";
  } else if (s.stamp) {
    out += "  stamp " + Quoted(*s.stamp) + ", modified " + *s.modified + "; today's stamp " +
           Quoted(s.today_stamp) + " (" + s.today + ")\n";
  } else {
    out += "  not read: " + *s.file.reason + "\n";
  }
  // What the guard says of a new day; the journal's part tells what a run
  // started now does.
  if (s.stamped_today) return out + "  a new day is refused: today's stamp, written today\n";
  // Set only after `modified` was filled in, so the dereference below holds. Both this flag and
  // stamped_today stay false for an absent or unread file.
  if (s.dated_ahead) {
    return out + "  a new day is refused: the stamp of " + *s.modified + ", written then, after today\n";
  }
  if (s.stamp && *s.stamp == s.today_stamp) {
    // Today's journal tells whether the night ran, whenever the file was
    // written.
    if (s.refused) {
      return out + "  a new day is refused: today's stamp, and the journal's night of today is complete\n";
    }
    return out + "  a new day may start: today's stamp, but written on another date\n";
  }
  // With a reason set nothing is said of a new day, because the stamp could not be judged.
  return s.file.reason ? out : out + "  a new day may start\n";
}

// Shows just the first and last number, so the list must be consecutive and ascending, as
// DescribeDay builds it: {4, 5, 6} gives "records 4 to 6", {4} gives "record 4".
std::string RecordRange(const std::vector<uint64_t>& records) {
  if (records.empty()) return "none";
  if (records.size() == 1) return "record " + Number(static_cast<int64_t>(records[0]));
  return "records " + Number(static_cast<int64_t>(records.front())) + " to " +
         Number(static_cast<int64_t>(records.back()));
}

const char* StepText(StepState state) {
  switch (state) {
    case StepState::kNotNeeded: return "not needed";
    case StepState::kToDo: return "to do";
    case StepState::kBegun: return "begun";
    case StepState::kDone: return "done";
  }
  return "";
}

// Gives two lines: the recorded figures, then how far the ledger, mail and host steps have come.
std::string UnderWayText(const UnderWayRow& r) {
  return "  record " + Number(static_cast<int64_t>(r.record)) + " under way: handle " + Quoted(r.handle) +
         ", host position " + Number(r.host_position) + ", earned " + Number(r.earned) + ", costs " +
         Number(r.costs) + ", debt " + Number(r.debt) + "\n    ledger " + StepText(r.ledger) + ", mail " +
         StepText(r.mail) + ", host " + StepText(r.host) + "\n";
}

// Needs s.day; JournalText calls it only after testing for it. The text starts with a colon
// because it continues the line that holds the title.
std::string JournalDayText(const JournalSection& s) {
  const JournalDayRow& day = *s.day;
  std::string out = ": the day of " + day.date + ", stamp " + Quoted(day.stamp) + ", " +
                    Count(day.records, "record", "records") + " in the roster then\n";
  if (s.pass_complete) {
    out += "  the pass is complete\n";
  } else if (s.handled_through == 0) {
    out += "  the pass is not complete; no record handled\n";
  } else {
    out += "  the pass is not complete; records 1 to " + Number(static_cast<int64_t>(s.handled_through)) +
           " handled\n";
  }
  if (!s.done.empty()) {
    std::vector<Row> rows;
    for (const JournalDoneRow& r : s.done) {
      rows.push_back({Number(static_cast<int64_t>(r.record)), r.handle, r.owner_missing ? "owner missing" : "complete"});
    }
    out += Table({{"Record", true}, {"Handle"}, {"Done"}}, rows);
  }
  if (s.under_way) out += UnderWayText(*s.under_way);
  // The record under way belongs to neither range. With 5 records, 2 handled and the third under
  // way, the text tells records 1 to 2 as handled, then record 3, then "still to do: records 4 to
  // 5".
  if (!s.pass_complete) out += "  still to do: " + RecordRange(s.to_do) + "\n";
  return out;
}

// What the run does once it holds the module.
std::string DayText(const JournalSection& s) {
  // The result completes the sentence "a run started now ...", possibly after words on the lock,
  // so it has no capital letter and no newline.
  const NextRun& next = s.next_run;
  const std::string record = Number(static_cast<int64_t>(next.record));
  switch (next.action) {
    case NextAction::kNewDay:
      return "starts a new day";
    case NextAction::kResume:
      return "resumes today's day at record " + record +
             (next.finish_first ? ", finishing that record's day first with its recorded values" : "");
    case NextAction::kFinishThenNewDay:
      // Needs the journal's day for its date; this action is about finishing that day.
      return "resumes the day of " + s.day->date + " at record " + record +
             (next.finish_first ? ", finishing that record's day first with its recorded values" : "") +
             ", and finishes it; then starts a new day";
    case NextAction::kRefused:
      // The refusals with a flag have wording of their own and are tested first; what is left is a
      // file error or damage, told as a stop. The exit codes 2 and 1 written out here must match
      // those DecideDay and DecideNextRun pass to Refused.
      if (next.already_run) return "is refused as already run today (exit code 2)";
      if (next.later_date) return "is refused: " + next.reason + " (exit code " + Number(next.exit_code) + ")";
      if (next.no_program_file) return "is refused: " + next.reason + " (exit code 1)";
      // Who holds the lock is told with the lock.
      if (next.another_run) {
        return "is refused: another run is under way (exit code " + Number(next.exit_code) + ")";
      }
      return "stops with error " + Number(next.exit_code) + ": " + next.reason;
  }
  return "";
}

std::string NextRunText(const JournalSection& s) {
  // The lock is broken before anything of the day is read.
  if (s.next_run.watches_lock) {
    return "watches the run lock for up to " + std::to_string(kRunLockStaleSeconds) +
           " s: refused (exit code 75) if its holder refreshes it meanwhile, else breaks it, then " + DayText(s);
  }
  // The day's part may itself be a refusal: a stale lock on a night already run gives "breaks the
  // run lock, then is refused as already run today (exit code 2)".
  return s.next_run.breaks_lock ? "breaks the run lock, then " + DayText(s) : DayText(s);
}

std::string JournalText(const JournalSection& s) {
  std::string out = Title(s.file);
  // The order matters: an absent, unread or damaged journal has no day either, and would otherwise
  // be told as having no whole entry.
  if (!s.present) out += ": absent\n";
  else if (s.file.reason) out += ": not read: " + *s.file.reason + "\n";
  else if (s.damage) out += ": damaged: " + *s.damage + "\n";
  else if (!s.day) out += ": no whole entry\n";
  else out += JournalDayText(s);
  // Independent of the cases above: a journal may hold no whole entry and still end in a torn one.
  if (s.torn_bytes != 0) {
    out += "  and a torn last entry of " + Count(s.torn_bytes, "byte", "bytes") + ", which the run cuts off\n";
  }
  return out + "  a run started now " + NextRunText(s) + "\n";
}

std::string ConfigText(const ConfigSection& s) {
  if (s.present && s.file.reason) return Unread(s.file);
  std::string out = Title(s.file) + (s.present ? "" : ": absent") + "\n";
  // Tested apart from the file's presence, because BuildConfig takes the path from the host place
  // it is given and not from the file's bytes.
  if (!s.game_path) return out + "  GamePath unknown: no whole record\n";
  out += "  GamePath " + Quoted(*s.game_path);
  if (s.directory) return out + " maps to " + *s.directory + "\n";
  // A path without a directory has a mapping problem; BuildConfig sets one or the other.
  return out + " cannot be mapped: " + *s.mapping_problem + "\n";
}

std::string PartialText(uint64_t bytes) {
  // An empty result lets the callers append this without a test of their own.
  if (bytes == 0) return "";
  return "  and a partial record of " + Count(bytes, "byte", "bytes") + " at the end\n";
}

std::string RosterText(const RosterSection& s) {
  if (s.file.reason) return Unread(s.file);
  std::vector<Row> rows;
  for (const RosterRow& r : s.rows) {
    // The eleven cells follow the order of the eleven columns below; a new column has to go in at
    // the same place in both.
    rows.push_back({Number(static_cast<int64_t>(r.record)), r.handle, r.name, r.has_shop ? "yes" : "no",
                    r.kind_name, Number(r.day_count), Number(r.workers.kind1), Number(r.workers.kind2),
                    Number(r.workers.other), Number(r.wages), r.shop_name});
  }
  std::string out = Title(s.file) + ": " + Count(s.rows.size(), "record", "records") + "\n";
  // Without rows the count line is enough, and a line of titles alone would be noise.
  if (!rows.empty()) {
    // The shop name, up to 255 characters, goes last so the rest stays aligned.
    out += Table({{"#", true}, {"Handle"}, {"Name"}, {"Shop"}, {"Kind"}, {"Days", true}, {"Kind 1", true},
                  {"Kind 2", true}, {"Other", true}, {"Wages", true}, {"Shop name"}},
                 rows);
  }
  return out + PartialText(s.partial_bytes);
}

std::string HostText(const HostSection& s) {
  if (s.file.reason) return Unread(s.file);
  std::string out = Title(s.file) + ": " + Count(s.record_count, "record", "records") + "\n";
  // The count above stands even when the rows were not asked for. Positions here start at 0, while
  // roster records start at 1.
  if (s.list_records && !s.rows.empty()) {
    std::vector<Row> rows;
    for (const HostRow& r : s.rows) {
      rows.push_back({Number(static_cast<int64_t>(r.position)), r.name, Number(r.gold), Number(r.bank)});
    }
    out += Table({{"Host #", true}, {"Name"}, {"Gold", true}, {"Bank", true}}, rows);
  }
  return out + PartialText(s.partial_bytes);
}

std::string OwnersText(const std::vector<OwnerRow>& owners) {
  if (owners.empty()) return "Fast-Food shops: none\n";
  std::vector<Row> rows;
  for (const OwnerRow& r : owners) {
    Row row{Number(static_cast<int64_t>(r.record)), r.handle};
    // Each branch adds four cells to the two above, with blanks as fill, because Table reads six
    // from a row. An unset `found` means that the host file was not read, which is not the same as
    // an owner who was looked up and not found.
    if (!r.found) row.insert(row.end(), {"host file not read", "", "", ""});
    else if (!*r.found) row.insert(row.end(), {"not found", "", "", ""});
    else row.insert(row.end(), {Number(static_cast<int64_t>(r.host_position)), r.mail_file, Number(r.gold), Number(r.bank)});
    rows.push_back(row);
  }
  return "Fast-Food shops and their owners in the host player file\n" +
         Table({{"#", true}, {"Handle"}, {"Host #", true}, {"Mail file"}, {"Gold", true}, {"Bank", true}}, rows);
}

std::string LedgerText(const LedgerSection& s) {
  // Absence is tested before the reason, since a ledger that does not exist yet is a normal state.
  if (!s.present) return Title(s.file) + ": absent (created with the first debt)\n";
  if (s.file.reason) return Unread(s.file);
  std::string out = Title(s.file) + ": " + Count(s.rows.size(), "entry", "entries") + "\n";
  std::vector<Row> rows;
  for (const LedgerRow& r : s.rows) {
    rows.push_back({Number(static_cast<int64_t>(r.record)), r.name, r.handle, Number(r.amount), Number(r.carried)});
  }
  if (!rows.empty()) {
    out += Table({{"#", true}, {"Name"}, {"Handle"}, {"Amount", true}, {"Carried", true}}, rows);
  }
  return out + PartialText(s.partial_bytes);
}

std::string LeftoversText(const std::vector<LeftoverRow>& leftovers) {
  if (leftovers.empty()) return "Lock and temporary files: none\n";
  std::vector<Row> rows;
  for (const LeftoverRow& r : leftovers) {
    // A temporary file gets an empty state, because staleness is judged for locks alone.
    std::string state = r.is_lock ? (r.stale ? "stale, would be broken" : "held") : "";
    rows.push_back({r.name, r.is_lock ? "lock of " + r.belongs_to : "temporary file of " + r.belongs_to,
                    AgeText(r.age_ms), state, r.path});
  }
  return "Lock and temporary files\n" +
         Table({{"Name"}, {"Role"}, {"Age", true}, {"State"}, {"Path"}}, rows);
}

std::string ProblemsText(const Report& report) {
  if (report.problems.empty()) return "No problems found.\n";
  std::string out = "Problems\n";
  // The error number of a problem is not printed separately; it shows in the JSON report and in
  // the exit code.
  for (const Problem& problem : report.problems) out += "  - " + problem.text + "\n";
  return out;
}

}  // namespace

std::string RenderText(const Report& report) {
  std::vector<std::string> parts;
  // An empty directory marks the report of a single file.
  if (!report.directory.empty()) {
    parts.push_back("Module directory " + report.directory + "\n" + "Program file: " +
                    report.program_file.value_or("none") + "\n");
  } else {
    parts.push_back("File " + report.file + ", shown as " + report.kind + "\n");
  }
  if (report.run_lock) parts.push_back(RunLockSectionText(*report.run_lock));
  if (report.daily_guard) parts.push_back(DailyGuardText(*report.daily_guard));
  if (report.journal) parts.push_back(JournalText(*report.journal));
  if (report.config) parts.push_back(ConfigText(*report.config));
  if (report.roster) parts.push_back(RosterText(*report.roster));
  if (report.host) parts.push_back(HostText(*report.host));
  if (report.owners) parts.push_back(OwnersText(*report.owners));
  if (report.ledger) parts.push_back(LedgerText(*report.ledger));
  if (report.leftovers) parts.push_back(LeftoversText(*report.leftovers));
  // Added even when there are no problems, so the text ends with a plain verdict.
  parts.push_back(ProblemsText(report));
  std::string out;
  // The parts end in a newline already, so one more in front of the later ones makes the blank
  // line between blocks.
  for (const std::string& part : parts) out += (out.empty() ? "" : "\n") + part;
  return out;
}

}  // namespace tallyrn::inspect
