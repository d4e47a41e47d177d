#include "run/run_lock.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <type_traits>
#include <vector>

#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/coding.h"
#include "platform/context.h"
#include "platform/files.h"
#include "platform/safe_text.h"
#include "run/run_record.h"

namespace tallyrn {
namespace {

constexpr Place kPlace = Place::kRunLock;
constexpr int kBreakAttempts = 3;
// A breaker holds its own lock for the moments a break takes; one older than
// this was left by a start that died breaking.
constexpr int64_t kBreakerStaleSeconds = 10;
// How long a start waits for another that is breaking the lock.
constexpr int kBreakerWaits = 200;
constexpr int kBreakerPauseMs = 5;
// How often a start looks at a lock whose refreshes it watches.
constexpr int kWatchPauseMs = 1000;
// The lock and the files beside it: written by their owner only, read by
// every run of every node.
constexpr mode_t kOwnFileMode = 0644;

// Eight hex digits for `text` in the names beside the lock.
std::string ShortHash(const std::string& text) {
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08x", static_cast<unsigned>(std::hash<std::string>{}(text)));
  return hash;
}

// "PID@HOST" of a holder, as the run record names it.
std::string HolderName(const std::optional<RunLockHolder>& holder) {
  return holder ? std::to_string(holder->process.pid) + "@" + holder->process.host : "unknown";
}

// Whether `result` failed because nothing is at the file's path.
template <typename T>
bool NothingThere(const FileResult<T>& result) {
  return !result.ok() && result.failure().cause == FileFailure::Cause::kErrno && result.failure().err == ENOENT;
}

// Whether the entry at `path` was last written more than `seconds` ago;
// false when it cannot be looked at.
bool NotWrittenFor(RunContext& ctx, const std::string& path, int64_t seconds) {
  const std::optional<struct stat> st = ctx.files.StatusIfSeen(path);
  return st.has_value() && ctx.clock.EpochSeconds() - st->st_mtime > seconds;
}

std::string HolderText(const std::optional<RunLockHolder>& holder) {
  if (!holder.has_value()) return "a run whose lock cannot be read";
  return "process " + std::to_string(holder->process.pid) + " on host " + holder->process.host + ", since " +
         LocalTimeText(holder->since);
}

}  // namespace

std::string RunLockText(const RunLockHolder& holder) {
  const ProcessId& p = holder.process;
  FieldsText line("tallyrn-run");
  line.Number("pid", p.pid).Unsigned("start", p.start).Bytes("host", p.host).Bytes("boot", p.boot);
  line.Number("since", holder.since).Unsigned("pidns", p.pid_ns).Unsigned("timens", p.time_ns);
  line.Bytes("token", holder.token).Unsigned("refresh", holder.refresh).Number("at", holder.refreshed_us);
  line.Bytes("machine", p.machine);
  if (holder.ended) line.Number("ended", 1);
  std::string text = line.str() + "\n";
  for (const HeldLockFile& held : holder.held) {
    FieldsText held_line("held");
    held_line.Unsigned("inode", held.inode).Number("modified", held.modified_ns).Bytes("name", held.name);
    text += held_line.str() + "\n";
  }
  return text;
}

namespace {

// The fields of a line whose first word is `kind`.
std::optional<Fields> LineFields(std::string_view line, std::string_view kind) {
  std::optional<Fields> fields = ReadFields(line);
  if (!fields.has_value() || fields->name != kind) return std::nullopt;
  return fields;
}

// The value of `key` ("" when it is absent).
std::string_view Word(const Fields& fields, std::string_view key) { return fields.Value(key).value_or(""); }

// A word that a lock of an earlier version lacks: `fallback` when it is
// absent, none when it is there but not a number.
template <typename Number>
std::optional<Number> LaterWord(const Fields& fields, std::string_view key, Number fallback) {
  const std::optional<std::string_view> word = fields.Value(key);
  if (!word.has_value()) return fallback;
  if constexpr (std::is_signed_v<Number>) return SignedOf(*word);
  else return UnsignedOf(*word);
}

// Hex bytes that a lock of an earlier version lacks: "" when absent.
std::optional<std::string> LaterBytes(const Fields& fields, std::string_view key) {
  const std::optional<std::string_view> word = fields.Value(key);
  return word.has_value() ? FromHex(*word) : std::optional<std::string>("");
}

// The held lock files' lines from `start` on; the blanks after them, or a
// line a cut tore, end the list.
std::vector<HeldLockFile> HeldLockFiles(std::string_view text, size_t start) {
  std::vector<HeldLockFile> held;
  while (start < text.size()) {
    const size_t line_end = text.find('\n', start);
    if (line_end == std::string_view::npos) break;
    const std::optional<Fields> fields = LineFields(text.substr(start, line_end - start), "held");
    if (!fields.has_value()) break;
    const auto inode = UnsignedOf(Word(*fields, "inode"));
    const auto modified = SignedOf(Word(*fields, "modified"));
    const auto name = FromHex(Word(*fields, "name"));
    if (!inode || !modified || !name) break;
    held.push_back(HeldLockFile{*name, *inode, *modified});
    start = line_end + 1;
  }
  return held;
}

}  // namespace

std::optional<RunLockHolder> ParseRunLock(std::string_view text) {
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::optional<Fields> fields = LineFields(text.substr(0, end), "tallyrn-run");
  if (!fields) return std::nullopt;
  const auto pid = SignedOf(Word(*fields, "pid"));
  const auto process_start = UnsignedOf(Word(*fields, "start"));
  const auto since = SignedOf(Word(*fields, "since"));
  const auto host = FromHex(Word(*fields, "host"));
  const auto boot = FromHex(Word(*fields, "boot"));
  const auto pid_ns = LaterWord<uint64_t>(*fields, "pidns", 0);
  const auto time_ns = LaterWord<uint64_t>(*fields, "timens", 0);
  const auto refresh = LaterWord<uint64_t>(*fields, "refresh", 0);
  const auto at = LaterWord<int64_t>(*fields, "at", 0);
  const auto token = LaterBytes(*fields, "token");
  const auto machine = LaterBytes(*fields, "machine");
  if (!pid || !process_start || !since || !host || !boot || !pid_ns || !time_ns || !refresh || !at || !token ||
      !machine) {
    return std::nullopt;
  }
  return RunLockHolder{ProcessId{*host, *boot, *pid, *process_start, *pid_ns, *time_ns, *machine},
                       *since,
                       HeldLockFiles(text, end + 1),
                       Word(*fields, "ended") == "1",
                       *token,
                       *refresh,
                       *at};
}

RunLockJudgement JudgeRunLock(const std::optional<RunLockHolder>& holder, const ProcessId& self, int64_t now_us,
                              Processes& processes) {
  RunLockJudgement judged;
  if (!holder.has_value()) return judged;
  if (holder->ended) return {RunLockState::kHolderGone};
  const ProcessId& p = holder->process;
  // A lock of an earlier boot of this machine (its name and its id): that
  // boot ended its process.
  if (!self.boot.empty() && !p.boot.empty() && p.boot != self.boot && !self.machine.empty() &&
      p.machine == self.machine && p.host == self.host) {
    return {RunLockState::kHolderGone};
  }
  // One boot clock: the same boot of the same machine, seen through the
  // same time namespace.
  const bool one_clock = !self.boot.empty() && p.boot == self.boot && p.host == self.host &&
                         p.time_ns == self.time_ns && holder->refreshed_us != 0;
  if (one_clock) judged.age_us = std::max<int64_t>(0, now_us - holder->refreshed_us);
  const ProcessState process = processes.Look(p);
  judged.process_state = process.letter;
  switch (process.look) {
    case ProcessLook::kGone:
      judged.state = RunLockState::kHolderGone;
      return judged;
    case ProcessLook::kStopped:
      judged.state = RunLockState::kStopped;
      break;
    case ProcessLook::kRunning:
      judged.state = RunLockState::kHeld;
      break;
    case ProcessLook::kUnknown:
      judged.state = one_clock ? RunLockState::kHeld : RunLockState::kUnsure;
      break;
  }
  // A holder alive but held up (stopped, or hung in a call) whose refreshes
  // have stopped for so long is taken over like one that is gone, though
  // its lock files stay.
  if (judged.age_us > kRunLockStaleSeconds * 1000000) judged.state = RunLockState::kStale;
  return judged;
}

void RunLock::Take() {
  path_ = ctx_.files.Map(kRunLockName, Op::kCreate, kPlace);
  const ProcessId self = processes_.Self();
  std::string token = processes_.UniqueToken();
  // Without the kernel's token, the time to the microsecond stands in.
  if (token.empty()) token = std::to_string(ctx_.clock.EpochMicros()) + "." + std::to_string(self.pid);
  holder_ = RunLockHolder{self, ctx_.clock.EpochSeconds(), {}, false, token, 0, ctx_.clock.MonotonicMicros()};
  for (int attempt = 0;; ++attempt) {
    const Claim claim = CreateWhole();
    if (claim == Claim::kNoDirectory) return;
    bool ours = claim == Claim::kTaken;
    if (!ours) {
      const Found found = ReadLock();
      if (!found.present) continue;  // removed meanwhile: try again
      RunLockJudgement judged;
      if (Judge(found, &judged) == Next::kTryAgain) continue;
      if (attempt >= kBreakAttempts) Refuse(found, judged);
      // One start breaks at a time, and only the lock it judged: without
      // that, a start that judged a dead lock could move aside the lock
      // another start has just taken in its place, and leave the name free
      // for a third while the second runs.
      if (!TakeBreakerLock()) continue;
      const Found again = ReadLock();
      if (again.present && again.text == found.text) ours = Break(found, judged);
      ReleaseBreakerLock();
    }
    if (ours) {
      holding_ = true;
      proved_at_ = refreshed_at_ = ctx_.clock.MonotonicMicros();
      RemoveLeftovers();
      return;
    }
  }
}

RunLock::Next RunLock::Judge(const Found& found, RunLockJudgement* judged) {
  *judged = JudgeRunLock(ParseRunLock(found.text), processes_.Self(), ctx_.clock.MonotonicMicros(), processes_);
  switch (judged->state) {
    case RunLockState::kHeld:
    case RunLockState::kStopped:
      Refuse(found, *judged);
    case RunLockState::kHolderGone:
    case RunLockState::kStale:
      return Next::kBreak;
    case RunLockState::kUnsure:
      break;
  }
  return Watch(found, judged);
}

RunLock::Next RunLock::Watch(const Found& found, RunLockJudgement* judged) {
  const std::optional<RunLockHolder> before = ParseRunLock(found.text);
  LogEvent(ctx_, "lock_watched",
           {{"lock", path_}, {"holder", HolderName(before)}, {"for_s", RecordNumber(kRunLockStaleSeconds)}});
  const int64_t began = ctx_.clock.MonotonicMicros();
  while (ctx_.clock.MonotonicMicros() - began <= kRunLockStaleSeconds * 1000000) {
    ctx_.clock.WaitMs(kWatchPauseMs);
    const Found now = ReadLock();
    if (!now.present) return Next::kTryAgain;
    if (now.text == found.text) continue;
    const std::optional<RunLockHolder> after = ParseRunLock(now.text);
    // Written again by its holder: that run is alive.
    if (before && after && after->token == before->token && after->process == before->process) {
      Refuse(now, RunLockJudgement{RunLockState::kHeld, 0});
    }
    return Next::kTryAgain;  // another lock stands: it is judged afresh
  }
  *judged = RunLockJudgement{RunLockState::kStale, ctx_.clock.MonotonicMicros() - began};
  return Next::kBreak;
}

RunLock::OwnFile RunLock::BreakerFile() const {
  return OwnFile{std::string(kRunLockName) + ".brk", path_ + ".brk"};
}

bool RunLock::TakeBreakerLock() {
  const OwnFile breaker = BreakerFile();
  for (int wait = 0; wait < kBreakerWaits; ++wait) {
    ExclusiveCreate made = ctx_.files.CreateExclusiveAt(breaker.name, breaker.path, kPlace, wait > 0, kOwnFileMode);
    if (!made.taken) {
      breaking_ = true;
      ctx_.files.Close(made.file, kPlace);
      return true;
    }
    if (NotWrittenFor(ctx_, breaker.path, kBreakerStaleSeconds)) {
      ctx_.files.UnlinkPatiently(breaker.path);  // gone meanwhile is as good
      continue;
    }
    ctx_.clock.WaitMs(kBreakerPauseMs);
  }
  return false;  // another start is breaking it still: look at the lock again
}

void RunLock::ReleaseBreakerLock() {
  const OwnFile breaker = BreakerFile();
  ctx_.files.ErasePathIfPresent(breaker.name, breaker.path, kPlace);
  breaking_ = false;
}

RunLock::Claim RunLock::CreateWhole() {
  // The lock is written whole under a name that only this run uses and
  // then linked into place, so that no run ever finds the lock without its
  // holder's text.
  const OwnFile own = OwnName(".new");
  // A file of this name is a leftover, maybe a second name of a lock left
  // in place: its name goes, never its contents.
  FileResult<ExclusiveCreate> made = ctx_.files.TryCreateExclusiveAt(own.name, own.path, kPlace, false, kOwnFileMode);
  if (made.ok() && made.value().taken) {
    ctx_.files.ErasePathIfPresent(own.name, own.path, kPlace);
    made = ctx_.files.TryCreateExclusiveAt(own.name, own.path, kPlace, false, kOwnFileMode);
  }
  if (NothingThere(made)) return Claim::kNoDirectory;
  if (ctx_.files.OrStop(made).taken) {
    ctx_.files.Stop({.op = Op::kCreate, .place = kPlace, .name = own.name, .path = own.path, .err = EEXIST,
                     .direction = Direction::kWrite});
  }
  pending_ = made.value().file;
  OpenFile& file = *pending_;
  const std::string text = PaddedText();
  ctx_.files.WriteExact(file, 0, text.data(), text.size(), kPlace);
  // The file is synced before it is given its name, so that a power cut
  // never leaves a lock without its holder's text.
  ctx_.files.Sync(file, kPlace);
  const Placing placing = ctx_.files.PlaceExclusiveAt(file, kRunLockName, path_, kPlace);
  ctx_.files.Discard(file, kPlace);  // its own name
  pending_.reset();
  if (placing == Placing::kPlaced) return Claim::kTaken;
  if (placing == Placing::kTaken) return Claim::kTakenByAnother;
  // Where no step gives a name exclusively, the exclusive create alone is
  // used (a rename onto a name found free could let two starts both take it).
  return CreateInPlace();
}

RunLock::Claim RunLock::CreateInPlace() {
  // On a file system without hard links the lock is made by the exclusive
  // create alone. A run stopped before its text is written leaves a lock
  // that only a watch of its refreshes lets another run break.
  ExclusiveCreate made = ctx_.files.CreateExclusiveAt(kRunLockName, path_, kPlace, false, kOwnFileMode);
  if (made.taken) return Claim::kTakenByAnother;
  OpenFile& file = made.file;
  const std::string text = PaddedText();
  ctx_.files.WriteExact(file, 0, text.data(), text.size(), kPlace);
  ctx_.files.Close(file, kPlace);
  return ClaimSettles() ? Claim::kTaken : Claim::kTakenByAnother;
}

bool RunLock::ClaimSettles() {
  // Such a share may let two nodes' exclusive creates of one name both
  // succeed: the claim written last stands, and the other start backs off.
  ctx_.clock.WaitMs(kRunLockClaimSettleMs);
  const Found now = ReadLock();
  const std::optional<RunLockHolder> holder = now.present ? ParseRunLock(now.text) : std::nullopt;
  return holder.has_value() && holder->token == holder_.token;
}

namespace {

// The parts of a name of its own that tell where its run was: the
// machine (its name and id), its boot, and the run's namespaces.
std::string MachineHash(const ProcessId& p) { return ShortHash(p.host + "/" + p.machine); }
std::string BootHash(const ProcessId& p) { return ShortHash(p.boot); }
std::string NamespacesHash(const ProcessId& p) {
  return ShortHash(std::to_string(p.pid_ns) + "/" + std::to_string(p.time_ns));
}

}  // namespace

RunLock::OwnFile RunLock::OwnName(const char* what) const {
  // The name holds where the run was, its process number and start and a
  // hash of its token, so that it is unique among the runs of every node
  // and namespace that shares the directory, and a later start can tell
  // whether its run is gone.
  const ProcessId& p = holder_.process;
  const std::string suffix = std::string(what) + "." + MachineHash(p) + "." + BootHash(p) + "." +
                             NamespacesHash(p) + "." + std::to_string(p.pid) + "." + std::to_string(p.start) + "." +
                             ShortHash(holder_.token);
  return OwnFile{kRunLockName + suffix, path_ + suffix};
}

bool RunLock::LeftoverGone(std::string_view rest, const std::string& path) {
  std::vector<std::string_view> parts;
  for (size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
    parts.push_back(rest.substr(0, dot));
    rest = rest.substr(dot + 1);
  }
  parts.push_back(rest);
  const ProcessId self = processes_.Self();
  if (parts.size() == 6 && !self.machine.empty() && parts[0] == MachineHash(self)) {
    // This machine's: of an earlier boot, or of a process it can see.
    if (parts[1] != BootHash(self)) return true;
    const auto pid = SignedOf(parts[3]);
    const auto start = UnsignedOf(parts[4]);
    if (parts[2] == NamespacesHash(self) && pid && start) {
      const ProcessId id{self.host, self.boot, *pid, *start, self.pid_ns, self.time_ns, self.machine};
      const ProcessLook look = processes_.Look(id).look;
      if (look != ProcessLook::kUnknown) return look == ProcessLook::kGone;
    }
  }
  return NotWrittenFor(ctx_, path, kRunLockStaleSeconds);
}

void RunLock::RemoveLeftovers() {
  // A run stopped while it took or broke a lock leaves its own file beside
  // it. One whose process this machine sees gone goes, as does one not
  // written for longer than a lock may go unrefreshed; a run taking the
  // lock right now keeps its own.
  const std::string dir = path_.substr(0, path_.find_last_of('/'));
  const std::string base = path_.substr(path_.find_last_of('/') + 1);
  const std::vector<std::string> names = ctx_.files.NamesBeside(kRunLockName, path_, Op::kErase, kPlace);
  const std::string own_new = OwnName(".new").path;
  const std::string own_old = OwnName(".old").path;
  for (const std::string& name : names) {
    if (name.rfind(base + ".new.", 0) != 0 && name.rfind(base + ".old.", 0) != 0) continue;
    const std::string path = dir + "/" + name;
    if (path == own_new || path == own_old) continue;
    // After ".new." or ".old.": "MACHINE.BOOT.NAMESPACES.PID.START.TOKEN".
    if (LeftoverGone(std::string_view(name).substr(base.size() + 5), path)) {
      ctx_.files.ErasePathIfPresent(std::string("DATA\\") + name, path, kPlace);
    }
  }
}

RunLock::Found RunLock::ReadLock() {
  Found found;
  FileResult<OpenFile> opened = ctx_.files.TryOpenWithoutLinkAt(kRunLockName, path_, false, kPlace);
  if (NothingThere(opened)) return found;
  OpenFile file = ctx_.files.OrStop(opened);
  std::string text(kRunLockFileBytes, '\0');
  // Closed before a failed read stops the run: a share keeps an open file
  // where it is.
  const FileResult<size_t> got = ctx_.files.TryReadSome(file, 0, text.data(), text.size(), kPlace);
  ctx_.files.CloseQuietly(file);
  text.resize(ctx_.files.OrStop(got));
  found.present = true;
  found.text = text;
  return found;
}

namespace {

std::string BrokenReason(RunLockState state, const std::optional<RunLockHolder>& holder) {
  if (state != RunLockState::kHolderGone) return "stale";
  return holder.has_value() && holder->ended ? "ended" : "process_gone";
}

}  // namespace

bool RunLock::Break(const Found& found, const RunLockJudgement& judged) {
  // The lock is moved aside in one step and looked at there, so that a
  // lock another run took since the look above is never the one removed.
  const std::string aside = OwnName(".old").path;
  const FileResult<> moved_aside = ctx_.files.TryRenameAt(kRunLockName, path_, aside, Op::kErase, kPlace);
  if (NothingThere(moved_aside)) return false;
  // A share that keeps an open file from being moved (SMB, whose server
  // keeps a held-up or powered-off node's handle open) still lets it be
  // written: this run's claim goes over it.
  if (!moved_aside.ok() && moved_aside.failure().err == EBUSY) return TakeOverInPlace(found, judged);
  ctx_.files.OrStop(moved_aside);
  const std::string kept_path = path_;
  path_ = aside;
  const Found moved = ReadLock();
  path_ = kept_path;
  if (moved.present && moved.text != found.text) PutBack(aside);
  else RecordBreak(found, judged);
  ctx_.files.ErasePathIfPresent(kRunLockName, aside, kPlace);
  return false;
}

void RunLock::PutBack(const std::string& aside) {
  // Where no step gives a name exclusively, the lock is renamed onto its
  // name once that is found free; only a start between the look and the
  // rename can have its lock replaced.
  OpenFile moved{-1, kRunLockName, aside};
  if (ctx_.files.PlaceExclusiveAt(moved, kRunLockName, path_, kPlace) != Placing::kNoOneStep) return;
  if (ctx_.files.AnythingAt(kRunLockName, path_, kPlace)) return;
  if (const int rc = ctx_.files.RenamePatiently(aside, path_); rc < 0) {
    ctx_.files.Stop({.op = Op::kCreate, .place = kPlace, .name = kRunLockName, .path = path_, .err = -rc,
                     .direction = Direction::kWrite});
  }
}

void RunLock::RecordBreak(const Found& found, const RunLockJudgement& judged) {
  const std::optional<RunLockHolder> holder = ParseRunLock(found.text);
  broke_ = true;
  LogEvent(ctx_, "lock_broken",
           {{"name", path_},
            {"holder", HolderName(holder)},
            {"reason", BrokenReason(judged.state, holder)},
            {"age_s", judged.age_us < 0 ? std::string("unknown") : RecordNumber(judged.age_us / 1000000)}});
  // Only a holder proven gone has its lock files taken away: one held up
  // may still be in a rewrite under them, and they are left to the rule by
  // which every program breaks a lock file that stays too long.
  if (holder.has_value() && judged.state == RunLockState::kHolderGone) {
    gone_token_ = holder->token;
    RemoveLockFilesOfAGoneRun(holder->held);
  }
}

bool RunLock::TakeOverInPlace(const Found& found, const RunLockJudgement& judged) {
  FileResult<OpenFile> opened = ctx_.files.TryOpenWithoutLinkAt(kRunLockName, path_, true, kPlace);
  if (NothingThere(opened)) return false;
  OpenFile file = ctx_.files.OrStop(opened);
  std::string text(kRunLockFileBytes, '\0');
  text.resize(ctx_.files.ReadSome(file, 0, text.data(), text.size(), kPlace));
  const bool same = text == found.text;
  if (same) {
    const std::string mine = PaddedText();
    ctx_.files.WriteExact(file, 0, mine.data(), mine.size(), kPlace);
  }
  ctx_.files.Close(file, kPlace);
  if (!same) return false;
  RecordBreak(found, judged);
  return ClaimSettles();
}

void RunLock::Refuse(const Found& found, const RunLockJudgement& judged) {
  const std::optional<RunLockHolder> holder = ParseRunLock(found.text);
  const bool stopped = judged.state == RunLockState::kStopped;
  std::vector<RunRecord::Field> fields = {{"reason", stopped ? "stopped" : "running"}, {"lock", path_}};
  if (holder.has_value()) {
    fields.push_back({"holder_pid", RecordNumber(holder->process.pid)});
    fields.push_back({"host", holder->process.host});
    fields.push_back({"since", LocalTimeText(holder->since)});
  }
  if (judged.age_us >= 0) fields.push_back({"refreshed_s_ago", RecordNumber(judged.age_us / 1000000)});
  LogEvent(ctx_, "refused", fields);
  const std::string where = "another run of the module in " + EscapeUnsafeBytes(ctx_.files.work_dir());
  const std::string lock = "its lock " + EscapeUnsafeBytes(path_);
  if (!stopped) {
    throw RunStop{kExitRunning,
                  "tallyrn: " + where + " is under way (" + EscapeUnsafeBytes(HolderText(holder)) + "; " + lock +
                      "): nothing was read or changed. Start it again once that run has ended.",
                  ""};
  }
  const std::string pid = std::to_string(holder->process.pid);
  const char state = judged.process_state;
  throw RunStop{kExitRunning,
                "tallyrn: " + where + " is stopped (" + EscapeUnsafeBytes(HolderText(holder)) + ", state " +
                    std::string(1, state != 0 ? state : 'T') + ", not refreshed for " +
                    std::to_string(judged.age_us / 1000000) + " s; " + lock + "): nothing was read or changed. " +
                    "Let it go on with kill -CONT " + pid + ", or end it with kill " + pid +
                    "; once its lock has not been refreshed for " + std::to_string(kRunLockStaleSeconds) +
                    " s, a start takes the night over.",
                ""};
}

std::string RunLock::PaddedText() const {
  std::string text = RunLockText(holder_);
  // Held lock files beyond the file's size are left out, whole lines: they
  // only spare another run a wait for the stale rule.
  if (text.size() > kRunLockFileBytes) text.resize(text.rfind('\n', kRunLockFileBytes - 1) + 1);
  text.append(kRunLockFileBytes - text.size(), ' ');
  return text;
}

bool RunLock::ProveAndWrite(LockWrite what, bool checked) {
  Files& files = ctx_.files;
  // Unchecked, a failed call counts as "not ours" and stops nothing.
  const auto stop_if_checked = [&](const auto& result) {
    if (checked && !result.ok()) files.Stop(result.failure());
  };
  FileResult<OpenFile> opened = files.TryOpenWithoutLinkAt(kRunLockName, path_, true, kPlace);
  if (NothingThere(opened)) return false;
  stop_if_checked(opened);
  if (!opened.ok()) return false;
  OpenFile& file = opened.value();
  std::string text(kRunLockFileBytes, '\0');
  const FileResult<size_t> got = files.TryReadSome(file, 0, text.data(), text.size(), kPlace);
  stop_if_checked(got);
  text.resize(got.ok() ? got.value() : 0);
  const std::optional<RunLockHolder> standing = ParseRunLock(text);
  // The token was drawn by this run alone: a lock another run made, or put
  // in place of this one's, never holds it.
  const bool ours = standing.has_value() && standing->token == holder_.token && standing->process == holder_.process;
  bool wrote = true;
  if (ours && what != LockWrite::kNothing) {
    const int64_t now = ctx_.clock.MonotonicMicros();
    if (what == LockWrite::kRefresh) {
      ++holder_.refresh;
      holder_.refreshed_us = now;
      refreshed_at_ = now;
    }
    const std::string padded = PaddedText();
    const FileResult<> put = files.TryWriteExact(file, 0, padded.data(), padded.size(), kPlace);
    stop_if_checked(put);
    wrote = put.ok();
    dirty_ = false;
  }
  if (checked) files.Close(file, kPlace);
  else files.CloseQuietly(file);
  if (ours) proved_at_ = ctx_.clock.MonotonicMicros();
  return ours && wrote;
}

void RunLock::Lost() {
  LogEvent(ctx_, "lock_lost", {{"lock", path_}});
  holding_ = false;
  throw RunStop{kExitRunning,
                "tallyrn: the lock " + EscapeUnsafeBytes(path_) +
                    " is no longer this run's (the run was held up, stopped or its machine asleep, for longer "
                    "than " + std::to_string(kRunLockStaleSeconds) +
                    " s, or the lock was removed), and another run may have taken the night over: this one "
                    "changes nothing more.",
                ""};
}

void RunLock::Taken(const std::string& name, const std::string& path, const struct stat& st) {
  if (!holding_) return;
  // The latest of each name stays listed after its release too: a power
  // cut can bring back a lock file whose removal never reached the disk.
  const HeldLockFile held{name, static_cast<uint64_t>(st.st_ino),
                          int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  auto same = std::find_if(holder_.held.begin(), holder_.held.end(),
                           [&](const HeldLockFile& h) { return h.name == name; });
  if (same != holder_.held.end()) *same = held;
  else holder_.held.push_back(held);
  held_paths_.push_back(path);
  dirty_ = true;
  // The journal names it, on the disk before the change it guards: the
  // lock's own list goes with the next proof. Without a journal the list is
  // written now.
  if (log_ != nullptr) {
    log_->LockTaken(held);
    return;
  }
  // A lock lost meanwhile stops the run at its next change, before which
  // this lock file is released or left as any stop leaves it.
  if (!ProveAndWrite(LockWrite::kText, true)) lost_ = true;
}

void RunLock::Released(const std::string& path) {
  if (!holding_) return;
  for (size_t i = 0; i < held_paths_.size(); ++i) {
    if (held_paths_[i] != path) continue;
    // It stays in the lock's text, which does no harm: once the file is
    // gone, or is another program's with another identity, no start
    // removes it.
    held_paths_.erase(held_paths_.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

void RunLock::Broken(const std::string& path, int64_t waited_micros) {
  LogEvent(ctx_, "lock_broken", {{"name", path}, {"age_ms", RecordNumber(waited_micros / 1000)}});
}

void RunLock::SyncLockDirectories() {
  std::vector<std::string> synced;
  for (const HeldLockFile& held : holder_.held) {
    const std::string dir = held.name.substr(0, held.name.find_last_of('\\') + 1);
    if (std::find(synced.begin(), synced.end(), dir) != synced.end()) continue;
    synced.push_back(dir);
    ctx_.files.SyncDirectoryOf(held.name, Place::kLockRelease);
  }
}

void RunLock::RemoveLockFilesOfAGoneRun(const std::vector<HeldLockFile>& held_files) {
  for (const HeldLockFile& held : held_files) {
    // The name is mapped here, since this node may mount the host game
    // elsewhere. Only the very file the stopped run created goes, never
    // another program's lock of that name.
    const std::optional<std::string> path = ctx_.files.PathIfMapped(held.name);
    const std::optional<struct stat> st = path.has_value() ? ctx_.files.StatusIfSeen(*path) : std::nullopt;
    if (!st.has_value()) continue;
    const int64_t modified = int64_t{st->st_mtim.tv_sec} * 1000000000 + st->st_mtim.tv_nsec;
    if (static_cast<uint64_t>(st->st_ino) != held.inode || modified != held.modified_ns || st->st_size != 0) continue;
    if (ctx_.files.ErasePathIfPresent(held.name, *path, Place::kLockBreak)) {
      LogEvent(ctx_, "lock_removed", {{"name", *path}, {"reason", "left by the stopped run"}});
    }
  }
}

void RunLock::KeepHeld() {
  if (!holding_) return;
  if (lost_) Lost();
  const int64_t now = ctx_.clock.MonotonicMicros();
  const bool refresh = now - refreshed_at_ >= kRunLockRefreshSeconds * 1000000;
  if (!refresh && now - proved_at_ < kRunLockProofSeconds * 1000000) return;
  if (!ProveAndWrite(refresh ? LockWrite::kRefresh : dirty_ ? LockWrite::kText : LockWrite::kNothing, true)) Lost();
}

void RunLock::Release(bool checked) {
  // What a Take that stopped part-way left is removed without checks, as
  // best it can be: the run is stopping.
  if (pending_.has_value()) {
    ctx_.files.DiscardQuietly(*pending_);
    pending_.reset();
  }
  if (breaking_) ctx_.files.UnlinkPatiently(BreakerFile().path);
  breaking_ = false;
  if (!holding_) return;
  holding_ = false;
  if (checked) {
    if (ProveAndWrite(LockWrite::kNothing, true)) ctx_.files.ErasePathIfPresent(kRunLockName, path_, kPlace);
    return;
  }
  if (held_paths_.empty()) {
    if (ProveAndWrite(LockWrite::kNothing, false)) ctx_.files.UnlinkPatiently(path_);
    return;
  }
  // A failure stop leaves the lock files it holds, as every program of the
  // host game does; the lock stays to say which they are, and that its run
  // has ended, so that the next start removes them.
  holder_.ended = true;
  ProveAndWrite(LockWrite::kText, false);
}

}  // namespace tallyrn
