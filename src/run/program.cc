#include "run/program.h"

#include <getopt.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>

#include <map>
#include <optional>
#include <string_view>
#include <string>

#include "base/text.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/listing_cache.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "platform/safe_text.h"
#include "economy/debt_ledger.h"
#include "hostgame/host_player.h"
#include "hostgame/shared_rewrite.h"
#include "platform/names.h"
#include "platform/options.h"
#include "run/fast_food_day.h"
#include "run/journal.h"
#include "run/roster_pass.h"
#include "run/run_lock.h"
#include "run/run_record.h"
#include "run/run_state.h"
#include "run/start_decision.h"
#include "screen/writers.h"

namespace tallyrn {
namespace {

constexpr uint8_t kLightGreyOnBlack = 0x07;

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
  bool finish = false;
  std::optional<std::string> directory;
  std::optional<std::string> log;
  std::string usage_error;  // what was wrong with the command line, if anything
};

const option kLongOptions[] = {
    {"directory", required_argument, nullptr, 'C'},
    {"log", required_argument, nullptr, 'l'},
    {"finish", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The command line by getopt_long: -C DIR, -CDIR, --directory=DIR,
// --log FILE, --finish, -h/--help, --version, "--" ends the options.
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
      case 'f': parsed.finish = true; break;
      case 'h': parsed.help = true; break;
      case 'V': parsed.version = true; break;
      default: parsed.usage_error = OptionFault(c, optopt, argv[optind - 1], kLongOptions);
    }
    if (!parsed.usage_error.empty()) return parsed;
  }
  if (optind < argc) parsed.usage_error = "unexpected argument '" + std::string(argv[optind]) + "'";
  return parsed;
}

[[noreturn]] void Refuse(Context& ctx, int exit_code, int wait_ms, std::string detail) {
  ctx.console.LineEnd();
  ctx.clock.WaitMs(wait_ms);
  throw RunStop{exit_code, std::move(detail), ""};
}

// `text` as one word of a shell's command line.
std::string ShellWord(const std::string& text) {
  const bool plain = !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                               "0123456789/._-+,:@%") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// What to do about a start beside no file of the program: an installed
// program (elsewhere than the directory) needs a link to it there.
std::string DirectoryHint(const std::string& work_dir, const std::string& program_path) {
  const size_t slash = program_path.find_last_of('/');
  if (program_path.empty() || slash == std::string::npos || program_path.substr(0, slash) == work_dir) {
    return "start the run in the module's directory, or name it with -C DIR";
  }
  return "if it is the module's directory, give it the program's file: ln -s " + ShellWord(program_path) + " " +
         ShellWord(work_dir + "/tallyrn") + " (else name the module's directory with -C DIR)";
}

[[noreturn]] void RefuseStart(Context& ctx, int exit_code, int wait_ms, std::string_view reason, std::string detail) {
  LogEvent(ctx, "refused", {{"reason", std::string(reason)}, {"detail", detail}});
  Refuse(ctx, exit_code, wait_ms, std::move(detail));
}

// The run belongs in the module's directory, beside the program's file.
void DirectoryGuard(Context& ctx, const std::string& program_path) {
  if (FileExists(ctx.files, "TALLYRN.EXE", Place::kStartDirectory) ||
      FileExists(ctx.files, "tallyrn", Place::kStartDirectory)) {
    return;
  }
  ctx.console.ClearScreen();
  WriteCodedLine(ctx.console, "  @X04FATAL ERROR!!!!!");
  WriteCodedLine(ctx.console, "  @X07PLEASE CHANGE TO VENDRAKE AND THEN RUN TALLYRN.EXE!!");
  WriteCodedLine(ctx.console, CountedString("  @X0F") + CountedString(std::string(63, '^')));
  RefuseStart(ctx, 1, 1000, "wrong_directory",
              "tallyrn: neither TALLYRN.EXE nor tallyrn (in any case) is in " +
                  EscapeUnsafeBytes(ctx.files.work_dir()) + ": " +
                  EscapeUnsafeBytes(DirectoryHint(ctx.files.work_dir(), program_path)));
}

// The stamp is on the disk before the night changes a shared file: a
// power cut that kept the night's changes but lost the stamp would have
// the next start run the day again. A new file's name is synced too.
void WriteStamp(Context& ctx, const CountedString& stamp) {
  const bool created = !ctx.files.Exists("LASTTIME.DAT", Place::kDailyGuard);
  OpenFile file = ctx.files.Create("LASTTIME.DAT", Place::kDailyGuard);
  std::string line = stamp.str() + "\r\n";
  ctx.files.WriteExact(file, 0, line.data(), line.size(), Place::kDailyGuard);
  ctx.files.Sync(file, Place::kDailyGuard);
  ctx.files.Close(file, Place::kDailyGuard);
  if (created) ctx.files.SyncDirectoryOf("LASTTIME.DAT", Place::kDailyGuard);
}

[[noreturn]] void RefuseRepeat(Context& ctx, const CountedString& stamp) {
  ctx.console.ClearScreen();
  WriteCodedLine(ctx.console, "@X0F  YOU HAVE ALREADY RUN THE MAINTENANCE!");
  WriteCodedLine(ctx.console, "@X07  To run it again, just delete the file LASTTIME.DAT!");
  RefuseStart(ctx, 2, 100, "already_run",
              "tallyrn: the day's maintenance has already been run (LASTTIME.DAT in " +
                  EscapeUnsafeBytes(ctx.files.work_dir()) + " holds today's stamp " + stamp.str() + ")");
}

// The stamp repeats across dates (14 March and 13 April share one), so the
// stamp alone says "run today" only when the file was also written today.
bool StampedToday(Context& ctx, const CountedString& stamp, const CalendarDate& today) {
  if (!FileExists(ctx.files, "LASTTIME.DAT", Place::kDailyGuard)) return false;
  CountedString line(ctx.files.ReadFirstLine("LASTTIME.DAT", Place::kDailyGuard));
  return line == stamp &&
         ctx.clock.LocalDateOf(ctx.files.ModifiedTime("LASTTIME.DAT", Place::kDailyGuard)) == today;
}

// The journal as the last run left it; a damaged one stops the run before
// it changes anything.
JournalRead ReadJournal(Context& ctx) {
  if (!FileExists(ctx.files, kJournalName, Place::kJournal)) return {};
  OpenFile file = ctx.files.Open(kJournalName, false, Place::kJournal);
  // Read whole only when no longer than the night its first entry names
  // can have written.
  std::string head(std::min<uint64_t>(file.size_at_open, kJournalHeadBytes), '\0');
  ctx.files.ReadExact(file, 0, head.data(), head.size(), Place::kJournal);
  const uint64_t longest = LongestJournal(head);
  if (file.size_at_open > longest) {
    FailureStop(ctx.console, kErrorShortRead, Op::kRead, Place::kJournal,
                std::string("tallyrn: read \"") + kJournalName + "\" (" + EscapeUnsafeBytes(file.path) + "): it is " +
                    std::to_string(file.size_at_open) + " bytes, longer than the night it begins with can write (" +
                    std::to_string(longest) + "); " + kJournalRemedy);
  }
  std::string bytes(file.size_at_open, '\0');
  ctx.files.ReadExact(file, 0, bytes.data(), bytes.size(), Place::kJournal);
  ctx.files.Close(file, Place::kJournal);
  JournalRead read = ParseJournal(bytes);
  if (!read.damage.empty()) {
    FailureStop(ctx.console, kErrorShortRead, Op::kRead, Place::kJournal,
                std::string("tallyrn: read \"") + kJournalName + "\" (" + EscapeUnsafeBytes(file.path) + "): " + read.damage +
                    "; " +
                    kJournalRemedy);
  }
  return read;
}

ShopConfig LoadShopConfig(Context& ctx) {
  ShopConfig config;
  if (!FileExists(ctx.files, "DATA\\SHOP.CFG", Place::kShopConfig)) return config;
  OpenFile file = ctx.files.Open("DATA\\SHOP.CFG", false, Place::kShopConfig);
  ctx.files.ReadExact(file, 0, config.bytes.data(), ShopConfig::kSize, Place::kShopConfig);
  ctx.files.Close(file, Place::kShopConfig);
  // Names are joined to GamePath and kept to 255 characters: a longer join
  // would cut "player.dat" or "Mail7.DAT" and name another file, even the
  // host player file as its own temporary file.
  const size_t longest = CountedString("Mail255.DAT").length();
  if (config.GamePath().length() + longest > 255) {
    FailureStop(ctx.console, kErrorPathNotFound, Op::kRead, Place::kShopConfig,
                "tallyrn: read \"DATA\\SHOP.CFG\" (" + EscapeUnsafeBytes(file.path) + "): GamePath is " +
                    std::to_string(config.GamePath().length()) + " characters; names joined to it would be cut " +
                    "at 255 (at most " + std::to_string(255 - longest) + " characters)");
  }
  return config;
}

// Names the run uses that exist in more than one spelling (it uses the
// all-upper one), for the run record.
void LogSpellings(Context& ctx, const ShopConfig& config) {
  if (ctx.record == nullptr || !ctx.record->Active()) return;
  const std::string game_path = config.GamePath().str();
  for (const std::string& name : {std::string("LASTTIME.DAT"), std::string("DATA\\PLAYER.DAT"),
                                  std::string("DATA\\SHOP.CFG"), std::string(kDebtLedgerName),
                                  std::string(kJournalName), game_path + kHostPlayerFile, game_path + kHostTempFile}) {
    MappedName mapped = MapSystemName(name, ctx.files.work_dir(), ctx.files.env(), ctx.files.fs(), true);
    if (mapped.error != 0 || mapped.other_spellings.empty()) continue;
    std::string paths = mapped.path;
    for (const std::string& other : mapped.other_spellings) paths += "," + other;
    LogEvent(ctx, "spellings", {{"name", name}, {"paths", paths}});
  }
}

std::string DateText(const CalendarDate& date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
  return text;
}

// A run that ended without removing its lock may have left the temporary
// file of a rewrite (a power cut can bring one back whose removal never
// reached the disk). Each goes under its locks, once the file is seen not
// to hold that rewrite torn (or is put right), as a rewrite would leave it.
void TidyRewrites(Context& ctx, const CountedString& game_path) {
  struct Rewritten {
    CountedString file;
    CountedString temp;
    size_t record_size;
    Place place;
  };
  const Rewritten rewrites[] = {
      {kDebtLedgerName, kDebtLedgerTempName, DebtRecord::kSize, Place::kDebtLedger},
      {game_path + kHostPlayerGuardedName, game_path + kHostTempFile, HostPlayerRec::kSize, Place::kHostSave},
  };
  for (const Rewritten& r : rewrites) {
    if (!ctx.files.Exists(r.temp.str(), r.place) || !ctx.files.Exists(r.file.str(), r.place)) continue;
    SharedRewrite(ctx, r.file, r.temp, r.record_size, r.place).Release();
  }
}

// How the run was asked to start.
struct StartOptions {
  bool finish = false;       // --finish: only today's unfinished night
  std::string program_path;  // for the hint of the directory guard
};

// What --finish tells when there is no night of today to finish: it does
// nothing, and says why in the record and on standard output.
std::string NothingToFinish(Context& ctx, std::string_view reason, std::string text) {
  LogEvent(ctx, "nothing_to_finish", {{"reason", std::string(reason)}});
  return "tallyrn: " + text + " in " + EscapeUnsafeBytes(ctx.files.work_dir()) + ": --finish did nothing\n";
}

// The night from its start to the end of the pass: the guards, the journal
// (a new day, or the unfinished one resumed), the configuration and the
// roster pass. Returns "" when the night ran, or what --finish says when
// there was nothing to finish.
std::string RunMaintenance(Context& ctx, RunState& state, Night& night, const StartOptions& options) {
  ctx.console.SetTextAttr(kLightGreyOnBlack);
  DirectoryGuard(ctx, options.program_path);
  night.lock.Take();
  const CalendarDate today = ctx.clock.Today();
  const CountedString stamp = DateStamp(today);
  const JournalRead journal = ReadJournal(ctx);
  const JournalDay* last = journal.day.has_value() ? &*journal.day : nullptr;
  const bool stamped_today = StampedToday(ctx, stamp, today);
  const bool unfinished_today = UnfinishedToday(last, today);
  if (stamped_today && !unfinished_today) {
    if (options.finish) return NothingToFinish(ctx, "night_complete", "today's night is complete");
    RefuseRepeat(ctx, stamp);
  }
  // A retry never starts a day: the day's own start does (and finishes a
  // shop an earlier night left under way).
  if (options.finish && !unfinished_today) {
    return NothingToFinish(ctx, "no_night_today", "no night has been started today");
  }

  OpenFile roster = ctx.files.Open("DATA\\PLAYER.DAT", true, Place::kRoster);
  const uint64_t count = ctx.files.Size(roster, Place::kRoster) / ShopPlayerRec::kSize;
  // Another day's shop under way is read here, once, to be compared with
  // the journal and finished; today's journaled records are compared as
  // the pass reads them.
  std::map<uint64_t, std::string> handles;
  const RecordProgress* left = LeftByAnotherDay(last, today);
  if (left != nullptr && left->record <= count) {
    ctx.files.ReadExact(roster, (left->record - 1) * ShopPlayerRec::kSize, state.current.bytes.data(),
                        ShopPlayerRec::kSize, Place::kRoster);
    handles[left->record] = state.current.Handle().str();
  }
  const StartDecision decision = DecideStart(last, stamped_today, today, count, handles);
  night.today = today;
  if (decision.action == DayStart::kContradiction) {
    night.journal_refused = true;
    FailContradiction(ctx, decision.record, decision.why);
  }
  if (decision.action == DayStart::kResume) {
    night.journal.Continue(journal);
    RestoreLostWriteBacks(ctx, roster, *last);
    night.begun = true;
    night.resumed = last;
    night.next_record = decision.record;
    night.handled_before = decision.record - 1;
    if (!stamped_today) WriteStamp(ctx, stamp);
  } else {
    if (decision.action == DayStart::kFinishThenNewDay) {
      // An earlier night's shop left under way is finished first, with
      // what that night recorded for it.
      night.journal.Continue(journal);
      RestoreLostWriteBacks(ctx, roster, *last);
      state.config = LoadShopConfig(ctx);
      if (left->record > count) {
        FinishDayOffTheRoster(ctx, state, night, *left);
      } else {
        FinishRecordedDay(ctx, state, night, roster, *left);
      }
      night.settled = night.debts = 0;
    }
    night.journal.StartDay(today, stamp.str(), count);
    night.begun = true;
    WriteStamp(ctx, stamp);
  }
  std::vector<RunRecord::Field> begun = {{"date", DateText(today)},
                                         {"stamp", stamp.str()},
                                         {"records", RecordNumber(static_cast<int64_t>(count))},
                                         {"mode", night.resumed != nullptr ? "resume" : "new"}};
  if (night.resumed != nullptr) begun.push_back({"resume_at", RecordNumber(static_cast<int64_t>(night.next_record))});
  LogEvent(ctx, "night", begun);
  ctx.random.Seed(SeedFromTimeOfDay(ctx.clock.Now()));
  state.config = LoadShopConfig(ctx);
  if (night.lock.BrokeALock()) TidyRewrites(ctx, state.config.GamePath());
  LogSpellings(ctx, state.config);
  RunRosterPass(ctx, state, night, roster);
  // The write-backs are on the disk before the night is recorded as done.
  ctx.files.Sync(roster, Place::kRosterWriteBack);
  night.lock.SyncLockDirectories();
  night.journal.PassComplete();
  night.journal.Close();
  ctx.files.Close(roster, Place::kRoster);
  return "";
}

// What a start after this stop does with the night, by the start's own
// rule over the journal as this run wrote it (the stamp is on the disk
// once the night has begun); empty when there is nothing to tell.
std::string WhatAStartDoesNext(const Night& night) {
  if (night.journal_refused) {
    return "tallyrn: a run started again stops the same way until the journal and the roster agree";
  }
  const std::optional<JournalDay>& written = night.journal.Written();
  // Handles are not compared: the roster is as this run found it.
  const StartDecision next = DecideStart(written ? &*written : nullptr, true, night.today, UINT64_MAX, {});
  switch (next.action) {
    case DayStart::kResume:
      return "tallyrn: the night is unfinished: a run started again today resumes it at record " +
             std::to_string(next.record) + ", settling no shop twice";
    case DayStart::kRepeat:
      return "tallyrn: the night's pass was complete: a run started again today is refused as already run";
    default:
      return "";
  }
}

}  // namespace

CountedString DateStamp(const CalendarDate& date) {
  return IntToStr(date.year + date.month + date.day);
}

std::string UsageText() {
  return "Usage: tallyrn [-C DIR] [--log FILE] [--finish]\n"
         "Runs the day's maintenance of the Vendrake module, once a day, in the\n"
         "module's directory (the current directory, or DIR). A night that stopped\n"
         "part-way is resumed by the next run on the same day.\n"
         "\n"
         "  -C DIR, --directory=DIR  change to DIR first\n"
         "  --log FILE               append the run record to FILE (one line per event)\n"
         "  --finish                 only finish today's unfinished night: exit 0 doing\n"
         "                           nothing when there is none (for scheduled retries)\n"
         "  -h, --help               show this help and exit\n"
         "  --version                show the version and exit\n"
         "\n"
         "Exit codes:\n"
         "  0    every roster record was handled (with --finish: or nothing to finish)\n"
         "  1    not started in the module's directory (no TALLYRN.EXE or tallyrn)\n"
         "  2    already run today (delete LASTTIME.DAT to run again), or a file\n"
         "       was not found (\"Runtime error 002\"); the run record's refused\n"
         "       event (reason=already_run) tells the first\n"
         "  64   a command line it does not take; nothing was run\n"
         "  75   another run of the module is under way; start it again later\n"
         "  255  stopped by the operator (Ctrl-C, SIGTERM)\n"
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

// The end of every start: what the night has done in all (when this run
// got so far as to know it) and what this run did.
void LogEnd(RunRecord& record, const Night* night, const Outcome& outcome, int64_t seconds) {
  std::vector<RunRecord::Field> fields;
  auto add = [&fields](std::string_view key, uint64_t value) {
    fields.push_back({key, RecordNumber(static_cast<int64_t>(value))});
  };
  if (night != nullptr && night->begun) {
    add("night_records", night->journal.Written() ? night->journal.Written()->records : 0);
    add("night_handled", std::max(night->handled, night->handled_before));
  }
  const bool ran = night != nullptr;
  add("run_handled", ran && night->handled > night->handled_before ? night->handled - night->handled_before : 0);
  add("run_settled", ran ? night->settled : 0);
  add("run_debts", ran ? night->debts : 0);
  add("run_missing", ran ? night->missing : 0);
  fields.push_back({"exit", RecordNumber(outcome.exit_code)});
  fields.push_back({"seconds", RecordNumber(seconds)});
  record.Event("end", fields);
}

// Sends the record where it goes without --log, if anywhere: in the
// journal's form when that is the journal's stream.
void RecordToPlatformDescriptor(RunRecord& record, const Platform& platform) {
  if (platform.record_fd < 0) return;
  record.UseDescriptor(platform.record_fd);
  if (ConnectedToJournal(platform.env, platform.fs, platform.record_fd)) record.ForJournal();
}

// The last of a start: its end event, a failed record write, and whether
// the detail goes to the journal.
void EndStart(RunRecord& record, const Night* night, Platform& platform, Outcome& outcome, int64_t seconds) {
  LogEnd(record, night, outcome, seconds);
  if (record.WriteError() != 0) RecordWriteFailed(outcome, record.WriteError(), record.Target());
  outcome.for_journal = ConnectedToJournal(platform.env, platform.fs, STDERR_FILENO);
}

// A start on a command line the program does not take: recorded where the
// record goes without --log (which is not taken from such a line).
Outcome RefuseUsage(const Arguments& parsed, Platform& platform, RunRecord& record) {
  RecordToPlatformDescriptor(record, platform);
  record.Event("start", {{"version", TALLYRN_VERSION}, {"dir", platform.work_dir}});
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

std::string StandardErrorText(const Outcome& outcome) {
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

Outcome RunProgram(const std::vector<std::string>& args, Platform& platform) {
  Arguments parsed = ParseArguments(args);
  // Listings of the directories the run looks names up in are kept in
  // memory over the platform's file system, in production and under test.
  CachingFileSystem fs(platform.fs);
  RunRecord record(platform.clock, fs);
  if (!parsed.usage_error.empty()) return RefuseUsage(parsed, platform, record);
  if (parsed.help) return Outcome{0, "", UsageText(), false};
  if (parsed.version) return Outcome{0, "", std::string("tallyrn ") + TALLYRN_VERSION + "\n", false};

  const int64_t started = platform.clock.MonotonicMicros();
  Outcome outcome{0, "", "", true};
  Files start(fs, platform.console, platform.env, platform.work_dir);
  std::optional<Files> files;
  std::optional<Context> ctx;
  std::optional<RunLock> run_lock;
  std::optional<Journal> journal;
  std::optional<Night> night;
  try {
    // The record's file is opened first, so that a day is never run unrecorded.
    if (parsed.log.has_value()) {
      const std::string& log = *parsed.log;
      const std::string path = PathFrom(platform.work_dir, log);
      if (int err = record.OpenFile(path); err != 0) {
        start.Fail(err, Direction::kWrite, Op::kCreate, Place::kRunRecord, log, path);
      }
    } else {
      RecordToPlatformDescriptor(record, platform);
    }
    std::string work_dir = parsed.directory.has_value() ? PathFrom(platform.work_dir, *parsed.directory)
                                                        : platform.work_dir;
    record.Event("start", {{"version", TALLYRN_VERSION}, {"dir", work_dir}, {"finish", parsed.finish ? "yes" : "no"}});
    if (parsed.directory.has_value()) work_dir = start.Directory(*parsed.directory, Place::kStartDirectory);
    files.emplace(fs, platform.console, platform.env, work_dir, &platform.clock);
    ctx.emplace(Context{platform.console, *files, platform.clock, platform.random, &record});
    run_lock.emplace(*ctx, platform.processes);
    ctx->lock_witness = &*run_lock;
    journal.emplace(*files, &*run_lock);
    ctx->write_ahead = &*journal;
    night.emplace(Night{*journal, *run_lock});
    RunState state;
    const std::string idle = RunMaintenance(*ctx, state, *night, StartOptions{parsed.finish, platform.program_path});
    run_lock->Release(true);
    if (!idle.empty()) outcome = Outcome{0, "", idle, false};
  } catch (const RunStop& stop) {
    // The run's lock goes whatever stopped it: a start after a failure
    // need not wait for it.
    if (run_lock.has_value()) run_lock->Release(false);
    outcome = Outcome{stop.exit_code, SafeLines(stop.detail), "", true};
    // A refusal a scheduler meets on its own, and a break, are warnings;
    // a failure, a wrong directory or command line need the operator.
    outcome.warning = stop.line.empty() && stop.exit_code != 1;
    const uint64_t at = night.has_value() ? night->next_record : 1;
    if (stop.exit_code == 255) {
      record.Event("break", {{"record", RecordNumber(static_cast<int64_t>(at))}});
    } else if (!stop.line.empty()) {
      record.Event("failure", {{"line", stop.line}, {"detail", stop.detail}});
    }
    if (night.has_value() && night->begun && (stop.exit_code == 255 || !stop.line.empty())) {
      const std::string next = WhatAStartDoesNext(*night);
      if (!next.empty()) outcome.detail += (outcome.detail.empty() ? "" : "\n") + next;
    }
  }
  EndStart(record, night ? &*night : nullptr, platform, outcome,
           (platform.clock.MonotonicMicros() - started) / 1000000);
  return outcome;
}

}  // namespace tallyrn
