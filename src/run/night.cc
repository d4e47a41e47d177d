#include "run/night.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_names.h"
#include "economy/debt_ledger.h"
#include "hostgame/host_player.h"
#include "hostgame/mail.h"
#include "hostgame/shared_rewrite.h"
#include "platform/console.h"
#include "platform/deferred_work.h"
#include "platform/errors.h"
#include "platform/failure.h"
#include "platform/names.h"
#include "platform/random.h"
#include "platform/safe_text.h"
#include "run/fast_food_day.h"
#include "run/roster_pass.h"
#include "run/run_record.h"
#include "screen/writers.h"

namespace tallyrn {
namespace {

constexpr uint8_t kLightGreyOnBlack = 0x07;

[[noreturn]] void Refuse(RunContext& ctx, int exit_code, int wait_ms, std::string detail) {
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

// What to do about a start in a directory that holds no file of the
// program: an installed program (one outside that directory) needs a link
// to it there.
std::string DirectoryHint(const std::string& work_dir, const std::string& program_path) {
  const size_t slash = program_path.find_last_of('/');
  if (program_path.empty() || slash == std::string::npos || program_path.substr(0, slash) == work_dir) {
    return "start the run in the module's directory, or name it with -C DIR";
  }
  return "if it is the module's directory, give it the program's file: ln -s " + ShellWord(program_path) + " " +
         ShellWord(work_dir + "/tallyrn") + " (else name the module's directory with -C DIR)";
}

[[noreturn]] void RefuseStart(RunContext& ctx, int exit_code, int wait_ms, std::string_view reason, std::string detail) {
  LogEvent(ctx, "refused", {{"reason", std::string(reason)}, {"detail", detail}});
  Refuse(ctx, exit_code, wait_ms, std::move(detail));
}

// The run belongs in the module's directory, beside the program's file.
void DirectoryGuard(RunContext& ctx, const std::string& program_path) {
  if (FileExists(ctx.files, kProgramFileName, Place::kStartDirectory) ||
      FileExists(ctx.files, kProgramLinkName, Place::kStartDirectory)) {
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
void WriteStamp(RunContext& ctx, const CountedString& stamp) {
  const std::string path = ctx.files.Map(kDailyGuardName, Op::kCreate, Place::kDailyGuard);
  const bool created = !ctx.files.AnythingAt(kDailyGuardName, path, Place::kDailyGuard);
  OpenFile file = ctx.files.CreateAt(kDailyGuardName, path, Place::kDailyGuard);
  std::string line = stamp.str() + "\r\n";
  ctx.files.WriteExact(file, 0, line.data(), line.size(), Place::kDailyGuard);
  ctx.files.Sync(file, Place::kDailyGuard);
  ctx.files.Close(file, Place::kDailyGuard);
  if (created) ctx.files.SyncDirectoryOf(file, Place::kDailyGuard);
}

// `refused.why` tells what says that today's night is done.
[[noreturn]] void RefuseRepeat(RunContext& ctx, const StartDecision& refused, const CountedString& stamp) {
  ctx.console.ClearScreen();
  WriteCodedLine(ctx.console, "@X0F  YOU HAVE ALREADY RUN THE MAINTENANCE!");
  WriteCodedLine(ctx.console, "@X07  To run it again, just delete the file LASTTIME.DAT!");
  RefuseStart(ctx, 2, 100, "already_run",
              "tallyrn: the day's maintenance has already been run in " + EscapeUnsafeBytes(ctx.files.work_dir()) +
                  ": " + refused.why + " (" + stamp.str() + ")");
}

// A night of a later date than today's: starting today's night would run a
// second night within the hours between the two clocks. Nothing is changed.
[[noreturn]] void RefuseDateAhead(RunContext& ctx, const StartDecision& refused, const CalendarDate& today) {
  const std::string detail = "tallyrn: in " + EscapeUnsafeBytes(ctx.files.work_dir()) + ", " + refused.why +
                             ", a date after today, " + DateText(today) +
                             ": this machine's clock or time zone is behind the one that ran that night. Nothing "
                             "was changed; start it again once that date has come.";
  LogEvent(ctx, "refused", {{"reason", "date_ahead"},
                            {"date", DateText(refused.later)},
                            {"today", DateText(today)},
                            {"detail", detail}});
  throw RunStop{kExitDateAhead, detail, ""};
}

// LASTTIME.DAT's first line and modification date, as the daily guard
// reads them.
StampFile ReadStampFile(RunContext& ctx) {
  std::optional<OpenFile> open = ctx.files.OpenIfPresent(kDailyGuardName, false, Place::kDailyGuard);
  if (!open.has_value()) return {};
  StampFile file;
  file.first_line = ctx.files.ReadFirstLine(*open, Place::kDailyGuard);
  file.modified = ctx.clock.LocalDateOf(ctx.files.ModifiedTime(*open, Place::kDailyGuard));
  ctx.files.Close(*open, Place::kDailyGuard);
  return file;
}

// The detail of a file the run read and will not act on: what is wrong
// with it.
std::string ReadRefusal(const char* name, const std::string& path, const std::string& wrong) {
  return std::string("tallyrn: read \"") + name + "\" (" + EscapeUnsafeBytes(path) + "): " + wrong;
}

// The failure stop for a journal that the roster disagrees with: record
// `k` is `why`.
[[noreturn]] void FailContradiction(RunContext& ctx, uint64_t k, const std::string& why) {
  const std::string path = ctx.files.Map(kJournalName, Op::kRead, Place::kJournal);
  FailureStop(ctx.console, kErrorShortRead, Op::kRead, Place::kJournal,
              ReadRefusal(kJournalName, path, "record " + std::to_string(k) + " " + why + "; " + kJournalRemedy));
}

// The journal as the last run left it; a damaged one stops the run before
// it changes anything.
JournalRead ReadJournal(RunContext& ctx) {
  std::optional<OpenFile> open = ctx.files.OpenIfPresent(kJournalName, false, Place::kJournal);
  if (!open.has_value()) return {};
  OpenFile& file = *open;
  // The journal is read whole only when it is no longer than the night its
  // first entry names can have written: a longer one is not our journal.
  std::string bytes(std::min<uint64_t>(file.size_at_open, kJournalHeadBytes), '\0');
  ctx.files.ReadExact(file, 0, bytes.data(), bytes.size(), Place::kJournal);
  const uint64_t longest = LongestJournal(bytes);
  if (file.size_at_open > longest) {
    FailureStop(ctx.console, kErrorShortRead, Op::kRead, Place::kJournal,
                ReadRefusal(kJournalName, file.path,
                            "it is " + std::to_string(file.size_at_open) +
                                " bytes, longer than the night it begins with can write (" + std::to_string(longest) +
                                "); " + kJournalRemedy));
  }
  // The rest after the head, which is not read again.
  const size_t head = bytes.size();
  bytes.resize(file.size_at_open);
  if (bytes.size() > head) ctx.files.ReadExact(file, head, bytes.data() + head, bytes.size() - head, Place::kJournal);
  ctx.files.Close(file, Place::kJournal);
  JournalRead read = ParseJournal(bytes);
  if (!read.damage.empty()) {
    FailureStop(ctx.console, kErrorShortRead, Op::kRead, Place::kJournal,
                ReadRefusal(kJournalName, file.path, read.damage + "; " + kJournalRemedy));
  }
  return read;
}

ShopConfig LoadShopConfig(RunContext& ctx) {
  ShopConfig config;
  std::optional<OpenFile> open = ctx.files.OpenIfPresent(kShopConfigName, false, Place::kShopConfig);
  if (!open.has_value()) return config;
  OpenFile& file = *open;
  ctx.files.ReadExact(file, 0, config.bytes.data(), ShopConfig::kSize, Place::kShopConfig);
  ctx.files.Close(file, Place::kShopConfig);
  // Names are joined to GamePath and kept to 255 characters: a longer join
  // would cut "player.dat" or "Mail7.DAT" and name another file, even the
  // host player file as its own temporary file.
  const size_t longest = MailFileName(CountedString(), 255).length();
  if (config.GamePath().length() + longest > 255) {
    FailureStop(ctx.console, kErrorPathNotFound, Op::kRead, Place::kShopConfig,
                ReadRefusal(kShopConfigName, file.path,
                            "GamePath is " + std::to_string(config.GamePath().length()) +
                                " characters; names joined to it would be cut at 255 (at most " +
                                std::to_string(255 - longest) + " characters)"));
  }
  return config;
}

// Records each name the run uses throughout the night that exists in more
// than one spelling; each shop's mail file is looked at with its mail.
void LogSpellings(RunContext& ctx, const ShopConfig& config) {
  const std::string game_path = config.GamePath().str();
  for (const std::string& name :
       {std::string(kDailyGuardName), std::string(kRunLockName), std::string(kRosterName),
        std::string(kShopConfigName), std::string(kDebtLedgerName), std::string(kDebtLedgerTempName),
        std::string(kJournalName), game_path + kHostPlayerFile, game_path + kHostTempFile}) {
    LogOtherSpellings(ctx, name);
  }
}

// A run that ended without removing its lock may have left the temporary
// file of a rewrite (a power cut can bring one back whose removal never
// reached the disk). Each such file is removed under its locks, as a
// rewrite would remove it, once the rewritten file is seen not to hold that
// rewrite torn, or has been put right.
void TidyRewrites(RunContext& ctx, const CountedString& game_path) {
  const SharedRewrite::Target rewrites[] = {
      {kDebtLedgerName, kDebtLedgerTempName, DebtRecord::kSize, Place::kDebtLedger},
      {game_path + kHostPlayerGuardedName, game_path + kHostTempFile, HostPlayerRec::kSize, Place::kHostSave},
  };
  for (const SharedRewrite::Target& r : rewrites) {
    if (!ctx.files.Exists(r.temp.str(), r.place) || !ctx.files.Exists(r.file.str(), r.place)) continue;
    SharedRewrite(ctx, r).Abandon();
  }
}

// What --retry tells when today's night is complete: it does nothing, and
// says why in the record and on standard output.
std::string NothingToDo(RunContext& ctx) {
  LogEvent(ctx, "nothing_to_finish", {{"reason", "night_complete"}});
  return "tallyrn: today's night is complete in " + EscapeUnsafeBytes(ctx.files.work_dir()) +
         ": --retry did nothing\n";
}

// Refuses a start that RefusedStart refuses (a night of a later date, or
// today's night done) or, under --retry, returns what it says when today's
// night is complete; returns none when a night goes on. `day` is the
// journal's, `stamp` LASTTIME.DAT.
std::optional<std::string> RefusedOrNothingToDo(RunContext& ctx, const JournalDay* day, const StampFile& stamp,
                                                const CalendarDate& today, bool retry) {
  const std::optional<StartDecision> refused = RefusedStart(day, stamp, today);
  if (refused && refused->action == DayStart::kDateAhead) RefuseDateAhead(ctx, *refused, today);
  // A retry never runs a second night on one date, also where LASTTIME.DAT
  // was deleted after today's night.
  const bool done_today = day != nullptr && day->date == today && day->pass_complete;
  if (retry && (refused || done_today)) return NothingToDo(ctx);
  if (refused) RefuseRepeat(ctx, *refused, DateStamp(today));
  return std::nullopt;
}

}  // namespace

Night::Night(const RunContext& ctx, Processes& processes) : state_(ctx, processes) {}

std::string Night::Run(const StartOptions& options) {
  RunContext& ctx = state_.ctx;
  ctx.console.SetTextAttr(kLightGreyOnBlack);
  DirectoryGuard(ctx, options.program_path);
  state_.lock.Take();
  found_ = LookAtTheDay();
  if (std::optional<std::string> nothing =
          RefusedOrNothingToDo(ctx, found_.Day(), found_.stamp_file, found_.today, options.retry)) {
    return *nothing;
  }
  state_.roster = ctx.files.Open(kRosterName, true, Place::kRoster);
  state_.roster_count = ctx.files.Size(state_.roster, Place::kRoster) / ShopPlayerRec::kSize;
  const std::map<uint64_t, StartRecord> start_records =
      ReadStartRecords(found_.Day(), found_.today, state_.roster_count,
                       [&ctx, this](uint64_t offset, char* buffer, size_t n) {
                         ctx.files.ReadExact(state_.roster, offset, buffer, n, Place::kRoster);
                       });
  const StartDecision decision =
      DecideStart(found_.Day(), found_.stamp_file, found_.today, state_.roster_count, start_records);
  if (decision.action == DayStart::kContradiction) {
    journal_refused_ = true;
    FailContradiction(ctx, decision.record, decision.why);
  }
  if (decision.action == DayStart::kNewDay) {
    AnnounceRerun();
    StartToday();
  } else {
    ContinueTheJournalsNight(decision, start_records);
  }
  LogNight();
  PrepareThePass();
  RunThePass();
  // Each date a night began settles every shop once: an earlier date's
  // night is finished for that date before today's begins.
  if (decision.action == DayStart::kFinishThenNewDay) {
    StartToday();
    LogNight();
    RunThePass();
  }
  ctx.files.Close(state_.roster, Place::kRoster);
  return "";
}

Night::Found Night::LookAtTheDay() {
  Found found;
  found.today = state_.ctx.clock.Today();
  found.stamp = DateStamp(found.today);
  found.journal = ReadJournal(state_.ctx);
  found.stamp_file = ReadStampFile(state_.ctx);
  return found;
}

void Night::ContinueTheJournalsNight(const StartDecision& decision,
                                     const std::map<uint64_t, StartRecord>& start_records) {
  state_.journal.Continue(found_.journal);
  // The lock files the journal names as taken by a run proven gone go,
  // those still there as it created them.
  const auto& taken = found_.Day()->lock_files;
  RunLock& lock = state_.lock;
  if (auto gone = taken.find(lock.GoneHolderToken()); !lock.GoneHolderToken().empty() && gone != taken.end()) {
    lock.RemoveLockFilesOfAGoneRun(gone->second);
  }
  state_.journal.RunBegins(lock.token());
  RestoreLostWriteBacks(state_, start_records, *found_.Day());
  begun_ = true;
  resumed_ = found_.Day();
  state_.next_record = decision.record;
  handled_before_ = decision.record - 1;
  CountTheResumedNight(*found_.Day(), decision.record);
  // An earlier date's night keeps the stamp it wrote; today's stamp is
  // written once today's night begins.
  if (decision.action == DayStart::kResume && !StampedToday(found_.stamp_file, found_.today)) {
    WriteStamp(state_.ctx, found_.stamp);
  }
}

void Night::AnnounceRerun() {
  const JournalDay* earlier = found_.Day();
  if (earlier == nullptr || earlier->date != found_.today || !earlier->pass_complete) return;
  // A journal of an earlier version tells no time: its last write was the
  // pass's end.
  RunContext& ctx = state_.ctx;
  const int64_t at = earlier->completed_at.has_value() ? *earlier->completed_at
                                                       : ctx.files.ModifiedTime(kJournalName, Place::kJournal);
  const std::string completed = LocalTimeText(at);
  rerun_notice_ = "tallyrn: a second night of " + DateText(found_.today) + " in " +
                  EscapeUnsafeBytes(ctx.files.work_dir()) + ": the night of that date was complete at " + completed +
                  ", and LASTTIME.DAT no longer holds its stamp; this night settles and mails every shop again";
  LogEvent(ctx, "rerun", {{"date", DateText(earlier->date)}, {"completed", completed}, {"detail", rerun_notice_}});
}

void Night::StartToday() {
  // What this run did in an earlier date's night counts in its end.
  run_handled_before_ += state_.handled > handled_before_ ? state_.handled - handled_before_ : 0;
  resumed_ = nullptr;
  state_.next_record = 1;
  handled_before_ = state_.handled = 0;
  state_.journal.StartDay(found_.today, found_.stamp.str(), state_.roster_count);
  state_.journal.RunBegins(state_.lock.token());
  begun_ = true;
  state_.nights.push_back(NightSummary{.date = found_.today, .records = state_.roster_count});
  WriteStamp(state_.ctx, found_.stamp);
}

void Night::LogNight() {
  const JournalDay& night = *state_.journal.Written();
  std::vector<RunRecord::Field> begun = {{"date", DateText(night.date)},
                                         {"stamp", night.stamp},
                                         {"records", RecordNumber(static_cast<int64_t>(state_.roster_count))},
                                         {"mode", resumed_ != nullptr ? "resume" : "new"}};
  if (resumed_ != nullptr) begun.push_back({"resume_at", RecordNumber(static_cast<int64_t>(state_.next_record))});
  LogEvent(state_.ctx, "night", begun);
}

void Night::PrepareThePass() {
  state_.ctx.random.Seed(SeedFromTimeOfDay(state_.ctx.clock.Now()));
  state_.records.config = LoadShopConfig(state_.ctx);
  if (state_.lock.BrokeALock()) TidyRewrites(state_.ctx, state_.records.config.GamePath());
  LogSpellings(state_.ctx, state_.records.config);
}

void Night::RunThePass() {
  const JournalDay begun_now;  // no run before this one handled a record of it
  const JournalDay& earlier = resumed_ != nullptr ? *resumed_ : begun_now;
  RunRosterPass(state_, earlier);
  const RecordProgress* left = earlier.InFlight();
  if (left != nullptr && left->record > state_.roster_count) {
    DeferredWork work;
    const DeferredWorkKept kept(state_.ctx, work);
    FinishDay(state_, *left, false);
    EndDay(state_, work, true);
  }
  EndPass();
}

void Night::EndPass() {
  // The write-backs are on the disk before the night is recorded as done.
  state_.ctx.files.Sync(state_.roster, Place::kRosterWriteBack);
  state_.lock.SyncLockDirectories();
  state_.journal.PassComplete(state_.ctx.clock.EpochSeconds());
  state_.journal.Close();
  state_.nights.back().complete = true;
}

void Night::CountTheResumedNight(const JournalDay& day, uint64_t resume_at) {
  NightSummary night{.date = day.date, .records = day.records, .resumed_at = resume_at};
  // What the runs before this one did, as their journal tells it; the
  // record a stop left under way is counted once this run finishes it.
  for (const auto& [k, progress] : day.progress) {
    if (k >= resume_at) break;
    if (progress.missing) night.AddMissing(progress.handle);
    if (!progress.complete || !progress.shop.has_value()) continue;
    ++night.settled;
    if (progress.shop->tally.Debt != 0) ++night.in_debt;
  }
  state_.nights.push_back(std::move(night));
}

std::string Night::WhatAStartDoesNext() const {
  if (journal_refused_) {
    return "tallyrn: a run started again stops the same way until the journal and the roster agree";
  }
  // The start's own rule is applied to the journal as this run wrote it.
  // Today's stamp is on the disk once today's night has begun; during an
  // earlier date's night LASTTIME.DAT is as the start found it. Handles are
  // not compared, because the roster is as this run found it.
  const std::optional<JournalDay>& written = state_.journal.Written();
  const JournalDay* day = written ? &*written : nullptr;
  const StampFile stamp = day != nullptr && day->date == found_.today ? StampFile{found_.stamp.str(), found_.today}
                                                                      : found_.stamp_file;
  const StartDecision next = DecideStart(day, stamp, found_.today, UINT64_MAX, {});
  switch (next.action) {
    case DayStart::kResume:
      return "tallyrn: the night is unfinished: a run started again today resumes it at record " +
             std::to_string(next.record) + ", settling no shop twice";
    case DayStart::kFinishThenNewDay:
      return "tallyrn: the night of " + DateText(day->date) + " is unfinished: a run started again resumes it at "
             "record " + std::to_string(next.record) + ", settling no shop twice, then starts the night of its own "
             "date";
    case DayStart::kRepeat:
      return "tallyrn: the night's pass was complete: a run started again today is refused as already run";
    default:
      return "";
  }
}

std::vector<NightSummary> Night::Summaries() const {
  std::vector<NightSummary> nights = state_.nights;
  if (!nights.empty()) nights.back().handled = nights.back().complete ? nights.back().records : Counts().night_handled;
  return nights;
}

NightCounts Night::Counts() const {
  NightCounts counts;
  counts.begun = begun_;
  counts.night_records = state_.journal.Written() ? state_.journal.Written()->records : 0;
  counts.night_handled = std::max(state_.handled, handled_before_);
  counts.run_handled = run_handled_before_ + (state_.handled > handled_before_ ? state_.handled - handled_before_ : 0);
  counts.run_settled = state_.settled;
  counts.run_debts = state_.debts;
  counts.run_missing = state_.missing;
  return counts;
}

}  // namespace tallyrn
