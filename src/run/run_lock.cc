#include "run/run_lock.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

#include "platform/clock.h"
#include "platform/coding.h"
#include "platform/context.h"
#include "platform/file_system.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/safe_text.h"
#include "run/run_record.h"

namespace tallyrn {
namespace {

constexpr Place kPlace = Place::kRunLock;
constexpr size_t kMaxLockText = 1024;  // a holder's line is far shorter
constexpr int kBreakAttempts = 3;
// A breaker holds its own lock for the moments a break takes; one older than
// this was left by a start that died breaking.
constexpr int64_t kBreakerStaleSeconds = 10;
// How long a start waits for another that is breaking the lock.
constexpr int kBreakerWaits = 200;
constexpr int kBreakerPauseMs = 5;

template <typename Number>
std::optional<Number> NumberOf(std::string_view text) {
  Number value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The name of a machine as the names beside the lock give it.
std::string HostHash(const std::string& host) {
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08x", static_cast<unsigned>(std::hash<std::string>{}(host)));
  return hash;
}

std::string HolderText(const std::optional<RunLockHolder>& holder) {
  if (!holder.has_value()) return "a run whose lock cannot be read";
  return "process " + std::to_string(holder->process.pid) + " on host " + holder->process.host + ", since " +
         LocalTimeText(holder->since);
}

}  // namespace

std::string RunLockText(const RunLockHolder& holder) {
  std::string text = "tallyrn-run pid=" + std::to_string(holder.process.pid) +
                     " start=" + std::to_string(holder.process.start) + " host=" + HexOf(holder.process.host) +
                     " boot=" + HexOf(holder.process.boot) + " since=" + std::to_string(holder.since) +
                     (holder.ended ? " ended=1" : "") + "\n";
  for (const HeldLockFile& held : holder.held) {
    text += "held inode=" + std::to_string(held.inode) + " modified=" + std::to_string(held.modified_ns) +
            " name=" + HexOf(held.name) + "\n";
  }
  return text;
}

namespace {

// The key=value words of one line after its first word, which must be `kind`.
std::optional<std::map<std::string_view, std::string_view>> LineFields(std::string_view line, std::string_view kind) {
  std::map<std::string_view, std::string_view> fields;
  size_t start = 0;
  bool first = true;
  while (start <= line.size()) {
    size_t blank = line.find(' ', start);
    if (blank == std::string_view::npos) blank = line.size();
    const std::string_view word = line.substr(start, blank - start);
    if (first) {
      if (word != kind) return std::nullopt;
      first = false;
    } else {
      const size_t eq = word.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    start = blank + 1;
  }
  return fields;
}

}  // namespace

std::optional<RunLockHolder> ParseRunLock(std::string_view text) {
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  auto fields = LineFields(text.substr(0, end), "tallyrn-run");
  if (!fields) return std::nullopt;
  const auto pid = NumberOf<int64_t>((*fields)["pid"]);
  const auto process_start = NumberOf<uint64_t>((*fields)["start"]);
  const auto since = NumberOf<int64_t>((*fields)["since"]);
  const auto host = FromHex((*fields)["host"]);
  const auto boot = FromHex((*fields)["boot"]);
  if (!pid || !process_start || !since || !host || !boot) return std::nullopt;
  RunLockHolder holder{ProcessId{*host, *boot, *pid, *process_start}, *since, {}, (*fields)["ended"] == "1"};
  // The held lock files follow; the blanks a longer text left behind end
  // the list.
  for (size_t start = end + 1; start < text.size();) {
    const size_t line_end = text.find('\n', start);
    if (line_end == std::string_view::npos) break;
    auto held = LineFields(text.substr(start, line_end - start), "held");
    if (!held) break;
    const auto inode = NumberOf<uint64_t>((*held)["inode"]);
    const auto modified = NumberOf<int64_t>((*held)["modified"]);
    const auto name = FromHex((*held)["name"]);
    if (!inode || !modified || !name) break;
    holder.held.push_back(HeldLockFile{*name, *inode, *modified});
    start = line_end + 1;
  }
  return holder;
}

RunLockState JudgeRunLock(const std::optional<RunLockHolder>& holder, int64_t modified, const ProcessId& self,
                          int64_t now, Processes& processes) {
  if (holder.has_value() && holder->ended) return RunLockState::kHolderGone;
  if (holder.has_value() && !self.boot.empty() && holder->process.host == self.host) {
    // A lock of an earlier boot of this machine: its run ended with it.
    if (holder->process.boot != self.boot) return RunLockState::kHolderGone;
    return processes.Running(holder->process) ? RunLockState::kHeld : RunLockState::kHolderGone;
  }
  return now - modified > kRunLockStaleSeconds ? RunLockState::kStale : RunLockState::kHeld;
}

void RunLock::Take() {
  path_ = ctx_.files.Map(kRunLockName, Op::kCreate, kPlace);
  holder_ = RunLockHolder{processes_.Self(), ctx_.clock.EpochSeconds(), {}, false};
  for (int attempt = 0;; ++attempt) {
    const int rc = CreateWhole();
    if (rc == -ENOENT) return;  // no DATA directory: nothing of a night to guard
    if (rc == 0) {
      RemoveLeftovers();
      return;
    }
    const Found found = ReadLock();
    if (!found.present) continue;  // removed meanwhile: try again
    const RunLockState state = JudgeRunLock(ParseRunLock(found.text), found.modified, processes_.Self(),
                                            ctx_.clock.EpochSeconds(), processes_);
    if (state == RunLockState::kHeld || attempt >= kBreakAttempts) Refuse(found);
    // One start breaks at a time, and only the lock it judged: without that,
    // a start that judged a dead lock could move aside the lock another
    // start has just taken in its place, and leave the name free for a
    // third while the second runs.
    if (!TakeBreakerLock()) continue;
    const Found again = ReadLock();
    if (again.present && again.text == found.text && again.modified == found.modified) Break(found, state);
    ReleaseBreakerLock();
  }
}

RunLock::OwnFile RunLock::BreakerFile() const {
  return OwnFile{std::string(kRunLockName) + ".brk", path_ + ".brk"};
}

bool RunLock::TakeBreakerLock() {
  FileSystem& fs = ctx_.files.fs();
  const OwnFile breaker = BreakerFile();
  for (int wait = 0; wait < kBreakerWaits; ++wait) {
    const int fd = OpenExclusive(fs, breaker.path, O_RDWR, 0644, wait > 0);
    if (fd >= 0) {
      breaking_ = true;
      if (int rc = fs.Close(fd); rc < 0) ctx_.files.Fail(-rc, Direction::kWrite, Op::kClose, kPlace, breaker.name, breaker.path);
      return true;
    }
    if (fd != -EEXIST) ctx_.files.Fail(-fd, Direction::kWrite, Op::kCreate, kPlace, breaker.name, breaker.path);
    struct stat st {};
    if (fs.StatPath(breaker.path, &st) == 0 && ctx_.clock.EpochSeconds() - st.st_mtime > kBreakerStaleSeconds) {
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

int RunLock::CreateWhole() {
  FileSystem& fs = ctx_.files.fs();
  // The lock is written whole under a name that only this process uses and
  // then linked into place, so that no run ever finds the lock without its
  // holder's text.
  const OwnFile own = OwnName(".new");
  // A file of this name is a leftover (of a process of the same number and
  // start before the machine started again), maybe a second name of a lock
  // left in place: its name goes, never its contents.
  int fd = OpenExclusive(fs, own.path, O_RDWR, 0644);
  if (fd == -EEXIST) {
    if (int rc = ctx_.files.UnlinkPatiently(own.path); rc < 0 && rc != -ENOENT) {
      ctx_.files.Fail(-rc, Direction::kOther, Op::kErase, kPlace, own.name, own.path);
    }
    fd = OpenExclusive(fs, own.path, O_RDWR, 0644);
  }
  if (fd == -ENOENT) return fd;
  if (fd < 0) ctx_.files.Fail(-fd, Direction::kWrite, Op::kCreate, kPlace, own.name, own.path);
  pending_ = own;
  Opened(fd, own);
  // The file is synced before it is given its name, so that a power cut
  // never leaves a lock without its holder's text.
  if (int rc = fs.Sync(fd_); rc < 0) ctx_.files.Fail(-rc, Direction::kWrite, Op::kSync, kPlace, own.name, own.path);
  const auto [placing, err] = PlaceExclusive(fs, own.path, path_);
  if (err < 0) ctx_.files.Fail(-err, Direction::kWrite, Op::kCreate, kPlace, kRunLockName, path_);
  if (placing != Placing::kPlaced) {
    // The file is closed before its name goes: a share that keeps open files
    // from being removed (SMB) would refuse it.
    fs.Close(fd_);
    fd_ = -1;
  }
  ctx_.files.ErasePathIfPresent(own.name, own.path, kPlace);
  pending_.reset();
  file_ = OwnFile{kRunLockName, path_};
  if (placing == Placing::kPlaced) return 0;
  if (placing == Placing::kTaken) return -EEXIST;
  // Where no step gives a name exclusively, the exclusive create alone is
  // used (a rename onto a name found free could let two starts both take it).
  return CreateInPlace();
}

void RunLock::Opened(int fd, const OwnFile& file) {
  fd_ = fd;
  file_ = file;
  struct stat st {};
  if (int rc = ctx_.files.fs().StatFd(fd_, &st); rc < 0) {
    ctx_.files.Fail(-rc, Direction::kRead, Op::kSize, kPlace, file.name, file.path);
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  Write();
}

int RunLock::CreateInPlace() {
  // On a file system without hard links the lock is made by the exclusive
  // create alone. A run stopped before its text is written leaves a lock
  // that only its age lets another run break.
  FileSystem& fs = ctx_.files.fs();
  const int fd = OpenExclusive(fs, path_, O_RDWR, 0644);
  if (fd == -EEXIST) return fd;
  if (fd < 0) ctx_.files.Fail(-fd, Direction::kWrite, Op::kCreate, kPlace, kRunLockName, path_);
  Opened(fd, OwnFile{kRunLockName, path_});
  return 0;
}

RunLock::OwnFile RunLock::OwnName(const char* what) {
  // The name holds the process number and start and a hash of its
  // machine's name, so that it is unique among the runs of every node that
  // shares the directory, and this machine's own after it starts again.
  const ProcessId self = processes_.Self();
  const std::string suffix = std::string(what) + "." + HostHash(self.host) + "." + std::to_string(self.pid) + "." +
                             std::to_string(self.start);
  return OwnFile{kRunLockName + suffix, path_ + suffix};
}

void RunLock::RemoveLeftovers() {
  // A run stopped while it took or broke a lock leaves its own file beside
  // it. One of this machine's whose process has ended goes, as does one of
  // another machine's that is stale; a run taking the lock right now keeps
  // its own.
  FileSystem& fs = ctx_.files.fs();
  const std::string dir = path_.substr(0, path_.find_last_of('/'));
  const std::string base = path_.substr(path_.find_last_of('/') + 1);
  std::vector<std::string> names;
  if (int rc = fs.ListDirectory(dir, &names); rc < 0) ctx_.files.FailLookup(-rc, Op::kErase, kPlace, kRunLockName, path_);
  const ProcessId self = processes_.Self();
  const std::string hash = "." + HostHash(self.host);
  for (const std::string& name : names) {
    if (name.rfind(base + ".new.", 0) != 0 && name.rfind(base + ".old.", 0) != 0) continue;
    const std::string rest = name.substr(base.size() + 4);  // ".HASH.PID.START"
    bool gone = false;
    if (rest.rfind(hash + ".", 0) == 0) {
      const std::string numbers = rest.substr(hash.size() + 1);
      const size_t dot = numbers.find('.');
      const auto pid = NumberOf<int64_t>(std::string_view(numbers).substr(0, dot));
      const auto start = dot == std::string::npos ? std::nullopt : NumberOf<uint64_t>(std::string_view(numbers).substr(dot + 1));
      const ProcessId id{self.host, self.boot, pid.value_or(0), start.value_or(0)};
      gone = pid && start && !(id == self) && !processes_.Running(id);
    } else {
      struct stat st {};
      gone = fs.StatPath(dir + "/" + name, &st) == 0 && ctx_.clock.EpochSeconds() - st.st_mtime > kRunLockStaleSeconds;
    }
    if (gone) ctx_.files.ErasePathIfPresent(std::string("DATA\\") + name, dir + "/" + name, kPlace);
  }
}

RunLock::Found RunLock::ReadLock() {
  FileSystem& fs = ctx_.files.fs();
  Found found;
  const int fd = fs.Open(path_, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
  if (fd == -ENOENT) return found;
  if (fd < 0) ctx_.files.Fail(-fd, Direction::kRead, Op::kOpen, kPlace, kRunLockName, path_);
  struct stat st {};
  int rc = fs.StatFd(fd, &st);
  std::string text(kMaxLockText, '\0');
  ssize_t got = rc < 0 || !S_ISREG(st.st_mode) ? 0 : fs.ReadAt(fd, text.data(), text.size(), 0);
  fs.Close(fd);
  if (rc < 0) ctx_.files.Fail(-rc, Direction::kRead, Op::kSize, kPlace, kRunLockName, path_);
  if (!S_ISREG(st.st_mode)) ctx_.files.FailNotRegular(Op::kOpen, kPlace, kRunLockName, path_);
  if (got < 0) ctx_.files.Fail(static_cast<int>(-got), Direction::kRead, Op::kRead, kPlace, kRunLockName, path_);
  text.resize(static_cast<size_t>(got));
  found.present = true;
  found.text = text;
  found.modified = st.st_mtime;
  return found;
}

void RunLock::Break(const Found& found, RunLockState state) {
  FileSystem& fs = ctx_.files.fs();
  // The lock is moved aside in one step and looked at there, so that a
  // lock another run took since the look above is never the one removed.
  const std::string aside = OwnName(".old").path;
  int rc = fs.Rename(path_, aside);
  if (rc == -ENOENT) return;
  if (rc < 0) ctx_.files.Fail(-rc, Direction::kWrite, Op::kErase, kPlace, kRunLockName, path_);
  const std::string kept_path = path_;
  path_ = aside;
  const Found moved = ReadLock();
  path_ = kept_path;
  if (moved.present && moved.text != found.text) {
    // This is a new holder's lock, so it goes back, unless a third run has
    // taken the name. Where no step gives a name exclusively, it is renamed
    // onto the name once that is found free; only a start between the look
    // and the rename can have its lock replaced.
    auto [placing, err] = PlaceExclusive(fs, aside, path_);
    if (placing == Placing::kNoOneStep) {
      struct stat st {};
      if (fs.StatPath(path_, &st) == -ENOENT) err = fs.Rename(aside, path_);
    }
    if (err < 0) ctx_.files.Fail(-err, Direction::kWrite, Op::kCreate, kPlace, kRunLockName, path_);
  } else {
    const std::optional<RunLockHolder> holder = ParseRunLock(found.text);
    broke_ = true;
    LogEvent(ctx_, "lock_broken",
             {{"name", path_},
              {"holder", holder ? std::to_string(holder->process.pid) + "@" + holder->process.host : "unknown"},
              {"reason", state == RunLockState::kHolderGone ? "process_gone" : "stale"},
              {"age_s", RecordNumber(ctx_.clock.EpochSeconds() - found.modified)}});
    if (holder.has_value()) RemoveHeldLocks(*holder);
  }
  if (rc = ctx_.files.UnlinkPatiently(aside); rc < 0 && rc != -ENOENT) {
    ctx_.files.Fail(-rc, Direction::kWrite, Op::kErase, kPlace, kRunLockName, aside);
  }
}

void RunLock::Refuse(const Found& found) {
  const std::optional<RunLockHolder> holder = ParseRunLock(found.text);
  std::vector<RunRecord::Field> fields = {{"reason", "running"}, {"lock", path_}};
  if (holder.has_value()) {
    fields.push_back({"pid", RecordNumber(holder->process.pid)});
    fields.push_back({"host", holder->process.host});
    fields.push_back({"since", LocalTimeText(holder->since)});
  }
  LogEvent(ctx_, "refused", fields);
  throw RunStop{kExitRunning,
                "tallyrn: another run of the module in " + EscapeUnsafeBytes(ctx_.files.work_dir()) +
                    " is under way (" + EscapeUnsafeBytes(HolderText(holder)) + "; its lock " + EscapeUnsafeBytes(path_) +
                    "): nothing was read or changed. Start it again once that run has ended.",
                ""};
}

std::string RunLock::PaddedText() const {
  // Blanks go over what a longer text left, so that the file never needs
  // cutting.
  std::string text = RunLockText(holder_);
  if (text.size() < written_) text.append(written_ - text.size(), ' ');
  return text;
}

void RunLock::Write() {
  const std::string text = PaddedText();
  ctx_.files.WriteExact(OpenFile{fd_, file_.name, file_.path}, 0, text.data(), text.size(), kPlace);
  written_ = text.size();
  kept_at_ = ctx_.clock.MonotonicMicros();
}

void RunLock::Taken(const std::string& name, const std::string& path, const struct stat& st) {
  if (fd_ < 0) return;
  // The latest of each name stays listed after its release too: a power
  // cut can bring back a lock file whose removal never reached the disk.
  const HeldLockFile held{name, static_cast<uint64_t>(st.st_ino),
                          int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  auto same = std::find_if(holder_.held.begin(), holder_.held.end(),
                           [&](const HeldLockFile& h) { return h.name == name; });
  if (same != holder_.held.end()) *same = held;
  else holder_.held.push_back(held);
  held_paths_.push_back(path);
  Write();
}

void RunLock::Released(const std::string& path) {
  if (fd_ < 0) return;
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

void RunLock::RemoveHeldLocks(const RunLockHolder& holder) {
  FileSystem& fs = ctx_.files.fs();
  for (const HeldLockFile& held : holder.held) {
    // The name is mapped here, since this node may mount the host game
    // elsewhere. Only the very file the stopped run created goes, never
    // another program's lock of that name.
    const MappedName mapped = MapSystemName(held.name, ctx_.files.work_dir(), ctx_.files.env(), fs);
    struct stat st {};
    if (mapped.error != 0 || fs.StatPath(mapped.path, &st) != 0) continue;
    const int64_t modified = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    if (static_cast<uint64_t>(st.st_ino) != held.inode || modified != held.modified_ns || st.st_size != 0) continue;
    if (ctx_.files.ErasePathIfPresent(held.name, mapped.path, Place::kLockBreak)) {
      LogEvent(ctx_, "lock_removed", {{"name", mapped.path}, {"reason", "left by the stopped run"}});
    }
  }
}

bool RunLock::StillOurs() {
  struct stat st {};
  const int rc = ctx_.files.fs().StatPath(path_, &st);
  if (rc == -ENOENT) return false;
  if (rc < 0) ctx_.files.Fail(-rc, Direction::kRead, Op::kOpen, kPlace, kRunLockName, path_);
  return NamesUs(st);
}

bool RunLock::NamesUs(const struct stat& st) {
  if (st.st_dev == dev_ && st.st_ino == ino_) return true;
  // A file system that numbers a file anew by each of its names (sshfs,
  // which has no inode numbers to give) tells another number for the name
  // than for the descriptor: then the holder it names tells. A file that
  // cannot be read is not taken for ours.
  FileSystem& fs = ctx_.files.fs();
  const int fd = fs.Open(path_, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0);
  if (fd < 0) return false;
  std::string text(kMaxLockText, '\0');
  const ssize_t got = fs.ReadAt(fd, text.data(), text.size(), 0);
  fs.Close(fd);
  text.resize(got < 0 ? 0 : static_cast<size_t>(got));
  const std::optional<RunLockHolder> holder = ParseRunLock(text);
  return holder.has_value() && holder->process == holder_.process && holder->since == holder_.since;
}

void RunLock::KeepHeld() {
  if (fd_ < 0 || ctx_.clock.MonotonicMicros() - kept_at_ < kRunLockRefreshSeconds * 1000000) return;
  if (!StillOurs()) {
    LogEvent(ctx_, "lock_lost", {{"lock", path_}});
    ctx_.files.fs().Close(fd_);
    fd_ = -1;
    throw RunStop{kExitRunning,
                  "tallyrn: this run was held up (stopped, or its machine asleep) for so long that another run "
                  "took its lock " + EscapeUnsafeBytes(path_) + " and goes on with the night: this one changes nothing more.",
                  ""};
  }
  Write();
}

void RunLock::Release(bool checked) {
  FileSystem& fs = ctx_.files.fs();
  // What a Take that stopped part-way left is removed without checks, as
  // best it can be: the run is stopping.
  if (pending_.has_value()) {
    // What is open is that file, not yet under the lock's name; it is
    // closed first, since SMB keeps an open file from being removed.
    if (fd_ >= 0) fs.Close(fd_);
    fd_ = -1;
    ctx_.files.UnlinkPatiently(pending_->path);
  }
  if (breaking_) ctx_.files.UnlinkPatiently(BreakerFile().path);
  if (fd_ < 0) return;
  if (!checked) {
    struct stat st {};
    if (fs.StatPath(path_, &st) == 0 && NamesUs(st)) {
      if (held_paths_.empty()) {
        // The lock is closed first: SMB keeps an open file from being
        // removed.
        fs.Close(fd_);
        fd_ = -1;
        ctx_.files.UnlinkPatiently(path_);
        return;
      }
      // A failure stop leaves the lock files it holds, as every program
      // of the host game does; the lock stays to say which they are, and
      // that its run has ended, so that the next start removes them.
      holder_.ended = true;
      const std::string text = PaddedText();
      fs.WriteAt(fd_, text.data(), text.size(), 0);
    }
    fs.Close(fd_);
    fd_ = -1;
    return;
  }
  const bool ours = StillOurs();
  OpenFile file{fd_, kRunLockName, path_};
  fd_ = -1;
  // The lock is closed before it is removed: SMB keeps an open file from
  // being removed.
  ctx_.files.Close(file, kPlace);
  if (ours) ctx_.files.ErasePathIfPresent(kRunLockName, path_, kPlace);
}

}  // namespace tallyrn
