#include "run/program.h"

#include <getopt.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/errors.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/listing_cache.h"
#include "platform/names.h"
#include "platform/options.h"
#include "platform/platform.h"
#include "platform/safe_text.h"
#include "run/night.h"
#include "run/night_summary.h"
#include "run/run_lock.h"
#include "run/run_record.h"

namespace tallyrn {
namespace {

// Each line of `text` with its unsafe bytes escaped, for standard error.
std::string SafeLines(const std::string& text) {
  std::string out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out += EscapeUnsafeBytes(std::string_view(text).substr(start, end - start)) + "\n";
  }
  return out + EscapeUnsafeBytes(std::string_view(text).substr(start));
}

struct Arguments {
  bool help = false;
  bool version = false;
  bool retry = false;  // --retry, or its older name --finish
  std::optional<std::string> directory;
  std::optional<std::string> log;
  std::string usage_error;  // what was wrong with the command line, if anything
};

const option kLongOptions[] = {
    {"directory", required_argument, nullptr, 'C'},
    {"log", required_argument, nullptr, 'l'},
    {"retry", no_argument, nullptr, 'r'},
    {"finish", no_argument, nullptr, 'f'},  // the older name of --retry, named apart in messages
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The command line by getopt_long: -C DIR, -CDIR, --directory=DIR,
// --log FILE, --retry (or --finish), -h/--help, --version, "--" ends the options.
// Anything else, a missing argument or any operand is a usage error.
Arguments ParseArguments(const std::vector<std::string>& args) {
  std::vector<std::string> words{"tallyrn"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  Arguments parsed;
  optind = 0;  // glibc: start afresh, as the tests parse in one process
  opterr = 0;  // the messages are ours
  const int argc = static_cast<int>(words.size());
  int c;
  while ((c = getopt_long(argc, argv.data(), "+:C:h", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'C': parsed.directory = optarg; break;
      case 'l': parsed.log = optarg; break;
      case 'r':
      case 'f': parsed.retry = true; break;
      case 'h': parsed.help = true; break;
      case 'V': parsed.version = true; break;
      default: parsed.usage_error = OptionFault(c, optopt, argv[optind - 1], kLongOptions);
    }
    if (!parsed.usage_error.empty()) return parsed;
  }
  if (optind < argc) parsed.usage_error = "unexpected argument '" + std::string(argv[optind]) + "'";
  return parsed;
}

}  // namespace

std::string UsageText() {
  return "Usage: tallyrn [-C DIR] [--log FILE] [--retry]\n"
         "Runs the day's maintenance of the Vendrake module, once a day, in the\n"
         "module's directory (the current directory, or DIR). A night that stopped\n"
         "part-way is resumed by the next run: on its own date, or on a later date\n"
         "before that date's night. The run journal tells whether today's night ran.\n"
         "\n"
         "  -C DIR, --directory=DIR  change to DIR first\n"
         "  --log FILE               append the run record to FILE (one line per event)\n"
         "  --retry                  a start safe to repeat (for the scheduler's starts):\n"
         "                           starts today's night when none was begun,\n"
         "                           finishes one that stopped, and after today's\n"
         "                           complete night does nothing and exits 0; never a\n"
         "                           second night on one date (--finish: the same)\n"
         "  -h, --help               show this help and exit\n"
         "  --version                show the version and exit\n"
         "\n"
         "Deleting LASTTIME.DAT after today's complete night makes the next start\n"
         "without --retry run a second night on the same date: every shop is settled\n"
         "and mailed again (the run record's rerun event says so).\n"
         "\n"
         "Exit codes:\n"
         "  0    every roster record was handled (with --retry: or today's night was\n"
         "       already complete)\n"
         "  1    not started in the module's directory (no TALLYRN.EXE or tallyrn)\n"
         "  2    already run today, or a file was not found (\"Runtime error 002\");\n"
         "       the run record's refused event (reason=already_run) tells the first\n"
         "  64   a command line it does not take; nothing was run\n"
         "  75   another run of the module is under way, or a night of a later date\n"
         "       ran (this machine's clock behind); start it again later\n"
         "  255  stopped by the operator (Ctrl-C), by SIGTERM, or by a hang-up\n"
         "       (SIGHUP) of a run without a terminal\n"
         "  any other: the error number of a failed file operation, shown as\n"
         "       \"Runtime error NNN at XXXX:XXXX.\"\n"
         "\n"
         "See tallyrn(6) and /usr/share/doc/tallyrn/README.md.\n";
}

namespace {

// Adds a failed write of the screen or the record to the outcome: a run
// that had ended well ends with error 101 at `place`; the detail says what
// failed either way.
void OutputWriteFailed(Outcome& outcome, Place place, const std::string& what, int err) {
  std::string detail = "tallyrn: write " + what + ": " + SystemErrorText(err);
  if (outcome.exit_code == 0) {
    outcome.exit_code = kErrorShortWrite;
    detail = RuntimeErrorLine(kErrorShortWrite, Op::kWrite, place) + "\n" + detail;
  }
  outcome.warning = false;
  outcome.detail = outcome.detail.empty() ? detail : outcome.detail + "\n" + detail;
}

// Records the end of every start: what the night has done in all (when
// this run got far enough to know it) and what this run did.
void LogEnd(RunRecord& record, const Night* night, const Outcome& outcome, int64_t seconds) {
  const NightCounts counts = night != nullptr ? night->Counts() : NightCounts{};
  std::vector<RunRecord::Field> fields;
  auto add = [&fields](std::string_view key, uint64_t value) {
    fields.push_back({key, RecordNumber(static_cast<int64_t>(value))});
  };
  if (counts.begun) {
    add("night_records", counts.night_records);
    add("night_handled", counts.night_handled);
  }
  add("run_handled", counts.run_handled);
  add("run_settled", counts.run_settled);
  add("run_debts", counts.run_debts);
  add("run_missing", counts.run_missing);
  fields.push_back({"exit", RecordNumber(outcome.exit_code)});
  fields.push_back({"seconds", RecordNumber(seconds)});
  record.Event("end", fields);
}

// The journal's priority of a night's summary line: a warning for owners
// missing or a stop a scheduler mends by starting again, an error for a
// failure, else the stream's own.
std::string_view SummaryPriority(const NightSummary& night, int exit_code) {
  if (exit_code != 0 && exit_code != 255 && exit_code != kExitRunning) return "<3>";
  return night.missing > 0 || exit_code != 0 ? "<4>" : "";
}

// The summary line of each night, in the journal's form when standard
// error goes there.
std::string SummaryLines(const std::vector<NightSummary>& nights, const Outcome& outcome, const std::string& where) {
  std::string lines;
  for (const NightSummary& night : nights) {
    if (outcome.for_journal) lines += SummaryPriority(night, outcome.exit_code);
    lines += SummaryLine(night, outcome.exit_code, where) + "\n";
  }
  return lines;
}

// Sends the record where it goes without --log, if anywhere: in the
// journal's form when that is the journal's stream.
void RecordToPlatformDescriptor(RunRecord& record, const Platform& platform) {
  if (platform.record_fd < 0) return;
  record.UseDescriptor(platform.record_fd);
  if (ConnectedToJournal(platform.env, platform.fs, platform.record_fd)) record.ForJournal();
}

// Ends a start: records its end event, adds a failed write of the run
// record to the outcome, and notes whether the detail goes to the systemd
// journal.
void EndStart(RunRecord& record, const Night* night, Platform& platform, Outcome& outcome, int64_t seconds) {
  LogEnd(record, night, outcome, seconds);
  if (record.WriteError() != 0) RecordWriteFailed(outcome, record.WriteError(), record.Target());
  outcome.for_journal = ConnectedToJournal(platform.env, platform.fs, STDERR_FILENO);
  if (night != nullptr) outcome.summary = SummaryLines(night->Summaries(), outcome, record.Where());
}

// Refuses a start on a command line the program does not take, and records
// it where the record goes without --log (which is not taken from such a
// line).
Outcome RefuseUsage(const Arguments& parsed, Platform& platform, RunRecord& record) {
  RecordToPlatformDescriptor(record, platform);
  record.Event("start",
               {{"version", TALLYRN_VERSION}, {"dir", platform.work_dir}, {"finish", parsed.retry ? "yes" : "no"}});
  record.Event("refused", {{"reason", "usage"}, {"detail", parsed.usage_error}});
  Outcome outcome{kExitUsage, SafeLines("tallyrn: " + parsed.usage_error) + "\nTry 'tallyrn --help'.", "", false};
  EndStart(record, nullptr, platform, outcome, 0);
  return outcome;
}

}  // namespace

void ConsoleWriteFailed(Outcome& outcome, int err) {
  if (outcome.console_failed) return;  // the first failure tells it
  outcome.console_failed = true;
  OutputWriteFailed(outcome, Place::kConsole, "\"standard output\"", err);
}

void RecordWriteFailed(Outcome& outcome, int err, const std::string& target) {
  const std::string what = target == "standard output" ? "the run record to \"standard output\""
                                                       : "the run record \"" + EscapeUnsafeBytes(target) + "\"";
  OutputWriteFailed(outcome, Place::kRunRecord, what, err);
}

namespace {

// The detail, each line with the journal's priority when it goes there.
std::string DetailText(const Outcome& outcome) {
  if (outcome.detail.empty()) return "";
  if (!outcome.for_journal) return outcome.detail + "\n";
  const std::string priority = outcome.warning ? "<4>" : "<3>";
  std::string text;
  size_t start = 0;
  for (size_t end; (end = outcome.detail.find('\n', start)) != std::string::npos; start = end + 1) {
    text += priority + outcome.detail.substr(start, end - start) + "\n";
  }
  return text + priority + outcome.detail.substr(start) + "\n";
}

}  // namespace

std::string StandardErrorText(const Outcome& outcome) {
  return DetailText(outcome) + outcome.summary;
}

namespace {

// Opens the run record's target, first of all, so that a day is never run
// unrecorded.
void OpenRecord(const Arguments& parsed, Platform& platform, RunRecord& record, Files& start) {
  if (!parsed.log.has_value()) {
    RecordToPlatformDescriptor(record, platform);
    return;
  }
  const std::string path = PathFrom(platform.work_dir, *parsed.log);
  if (int err = record.OpenFile(path); err != 0) {
    start.Stop({.op = Op::kCreate, .place = Place::kRunRecord, .name = *parsed.log, .path = path, .err = err,
                .direction = Direction::kWrite});
  }
  // Under systemd the journal still gets the warnings and failures, with
  // their priorities, from a run whose record goes to a file.
  for (int fd : {STDERR_FILENO, STDOUT_FILENO}) {
    if (ConnectedToJournal(platform.env, platform.fs, fd)) {
      record.CopyWarningsTo(fd);
      return;
    }
  }
}

// Records the start and returns the directory the night runs in: the
// platform's, or the one -C names, which must be a directory.
std::string StartDirectory(const Arguments& parsed, Platform& platform, RunRecord& record, Files& start) {
  const std::string asked =
      parsed.directory.has_value() ? PathFrom(platform.work_dir, *parsed.directory) : platform.work_dir;
  record.Event("start", {{"version", TALLYRN_VERSION}, {"dir", asked}, {"finish", parsed.retry ? "yes" : "no"}});
  return parsed.directory.has_value() ? start.Directory(*parsed.directory, Place::kStartDirectory) : asked;
}

// How a start that `stop` ended ends, with its break or failure recorded
// and, where the night had begun, what a start after it does.
Outcome StoppedOutcome(const RunStop& stop, const Night* night, RunRecord& record) {
  Outcome outcome{stop.exit_code, SafeLines(stop.detail), "", true};
  // A refusal a scheduler meets on its own, and a break, are warnings;
  // a failure, a wrong directory or command line need the operator.
  outcome.warning = stop.line.empty() && stop.exit_code != 1;
  const uint64_t at = night != nullptr ? night->next_record() : 1;
  if (stop.exit_code == 255) {
    record.Event("break", {{"record", RecordNumber(static_cast<int64_t>(at))}});
  } else if (!stop.line.empty()) {
    record.Event("failure", {{"line", stop.line}, {"detail", stop.detail}});
  }
  if (night != nullptr && night->begun() && (stop.exit_code == 255 || !stop.line.empty())) {
    const std::string next = night->WhatAStartDoesNext();
    if (!next.empty()) outcome.detail += (outcome.detail.empty() ? "" : "\n") + next;
  }
  return outcome;
}

// A second night on one date is told on standard error too, ahead of any
// other detail: a warning where the night ended well.
void AddRerunNotice(Outcome& outcome, const std::string& notice) {
  if (outcome.detail.empty()) outcome.warning = true;
  outcome.detail = outcome.detail.empty() ? notice : notice + "\n" + outcome.detail;
}

}  // namespace

Outcome RunProgram(const std::vector<std::string>& args, Platform& platform) {
  Arguments parsed = ParseArguments(args);
  // Listings of the directories the run looks names up in are kept in
  // memory over the platform's file system, in production and under test.
  CachingFileSystem fs(platform.fs);
  RunRecord record(platform.clock, fs);
  record.SetPid(platform.pid);
  if (!parsed.usage_error.empty()) return RefuseUsage(parsed, platform, record);
  if (parsed.help) return Outcome{0, "", UsageText(), false};
  if (parsed.version) return Outcome{0, "", std::string("tallyrn ") + TALLYRN_VERSION + "\n", false};

  const int64_t started = platform.clock.MonotonicMicros();
  Outcome outcome{0, "", "", true};
  Files start(fs, platform.console, platform.env, platform.work_dir);
  std::optional<Files> files;
  std::optional<Night> night;
  try {
    OpenRecord(parsed, platform, record, start);
    files.emplace(fs, platform.console, platform.env, StartDirectory(parsed, platform, record, start), &platform.clock);
    night.emplace(RunContext{{platform.console, *files, platform.clock, platform.random}, &record}, platform.processes);
    const std::string idle = night->Run(StartOptions{parsed.retry, platform.program_path});
    night->ReleaseRunLock(true);
    if (!idle.empty()) outcome = Outcome{0, "", idle, false};
  } catch (const RunStop& stop) {
    // The run's lock goes whatever stopped it: a start after a failure
    // need not wait for it.
    if (night.has_value()) night->ReleaseRunLock(false);
    outcome = StoppedOutcome(stop, night ? &*night : nullptr, record);
  }
  if (night.has_value() && !night->rerun_notice().empty()) AddRerunNotice(outcome, night->rerun_notice());
  EndStart(record, night ? &*night : nullptr, platform, outcome,
           (platform.clock.MonotonicMicros() - started) / 1000000);
  return outcome;
}

}  // namespace tallyrn
