// tallyrn_bench: what a day of 255 Fast-Food shops costs on a real file
// system, next to a floor measured in the same run, and what a lock wait
// costs on the real clock. Prints tables; asserts nothing about time.
//
//   tallyrn_bench [--short] [--sizes=300,5000,100000] [--players=N] [--mails=N]
//                 [--reps=N] [--flush-ms=N] [--hold=SECONDS] [--lock-sizes=300,5000]
//                 [--upper] [--dir=DIR]
//
// Each day runs twice: on the disk as it is, and again on a fresh module with
// every sync made slower by a slow disk's cache flush.
//
// TALLYRN_BENCH_SHORT=1 is --short: small sizes, one repetition, the slow
// disk at the smallest size only, short lock holds, some seconds in all.
// The scratch directories go below DIR, by default the directory holding
// this program (the build directory), so the numbers are taken on its file
// system, which the header names.

#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "bench_module.h"
#include "counting_file_system.h"
#include "slow_flush.h"
#include "hostgame/host_player.h"
#include "hostgame/locks.h"
#include "hostgame/mail.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/files.h"
#include "platform/listing_cache.h"
#include "platform/platform.h"
#include "platform/processes.h"
#include "run/program.h"
#include "support/harness.h"
#include "support/scripted_random.h"

namespace tallyrn::bench {
namespace {

// The file system as the program's entry puts it together over the
// machine's; the benchmark's goes underneath, where the calls reach the
// system.
using RunFileSystem = CachingFileSystem;

// The roster pass waits 100 ms while a record's cell is drawn and 400 ms
// after each record.
constexpr int kMandatedWaitMsPerRecord = 500;

struct Options {
  bool short_form = false;
  std::vector<int> sizes{300, 5000, 100000};
  int players = 0;  // 0: the size
  int mails = -1;   // -1: the size
  int reps = 3;
  int flush_ms = kSlowFlushMs;  // 0: no slow-disk day
  bool flush_every_size = true;  // else the smallest size's only
  double hold_s = 2.0;
  std::vector<int> lock_sizes{300, 5000};
  bool upper = false;
  std::filesystem::path dir;
};

// Wall and CPU (user + system) time of this process.
struct Usage {
  int64_t wall_us = 0;
  int64_t cpu_us = 0;

  // The clock and the CPU times start at points of their own, so a Usage by itself says little:
  // take one before and one after and subtract. RUSAGE_SELF leaves out running child processes, so
  // in MeasureLockWait the holder's CPU stays out of the wait's.
  static Usage Now() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    auto us = [](const timeval& tv) { return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec; };
    return Usage{static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000, us(ru.ru_utime) + us(ru.ru_stime)};
  }
  Usage operator-(const Usage& since) const { return Usage{wall_us - since.wall_us, cpu_us - since.cpu_us}; }
};

// Linux gives ru_maxrss in KiB. It is a high-water mark that does not fall when memory is freed,
// so what counts is when it is read.
int64_t PeakRssKiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// One day on one module, and the floor after it, as the child that ran
// them reports it.
struct DayResult {
  int exit_code = 0;
  char detail[240] = {};
  int64_t host_entries = 0;
  int64_t host_file_bytes = 0;
  FsTally fs;
  Usage day;
  int64_t waited_ms = 0;  // what the run asked the clock to wait
  int64_t worked_in_waits_us = 0;  // of the day's wall time, within the waits
  Usage floor;
  int64_t rss_before_kib = 0;
  int64_t rss_peak_kib = 0;
  int64_t startup_us = 0;  // from the start to the first record's first wait
  // All calls of a shop whose owner pays, and of one in debt, from the end
  // of the record before it to the end of its own (the first left out).
  double paying_shop_calls = 0;
  double indebted_shop_calls = 0;
};

// One day on a slow disk, as the child that ran it reports it.
struct SlowDiskResult {
  int exit_code = 0;
  char detail[240] = {};
  int64_t waited_ms = 0;
  // The day's wall time less its work within the waits, which a real night
  // does in their time.
  int64_t own_wall_us = 0;
  // The same for the average paying shop, and shop in debt, outside the
  // waits (the first shop left out).
  double paying_shop_own_us = 0;
  double indebted_shop_own_us = 0;
};

// One wait for the lock. Like DayResult it crosses a pipe as bytes and must stay trivially
// copyable.
struct LockResult {
  Usage waited;
  int64_t release_to_take_us = 0;
  FsTally fs;
};

// Writes all of `n` bytes at `data` to `fd`, or throws.
void WriteOrThrow(int fd, const void* data, size_t n) {
  tallyrn::RealFileSystem fs;
  const int err = tallyrn::WriteAll(fs, fd, std::string_view(static_cast<const char*>(data), n));
  if (err != 0) throw std::runtime_error(std::string("write: ") + std::strerror(err));
}

// Reads until `n` bytes are in, since a pipe may give fewer at a time. Returns the bytes read:
// less than `n` means that the other end closed or a read failed, and the callers compare it with
// the size they expect.
size_t ReadAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::read(fd, p + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

// For calls that answer with a negative number and set errno; other results pass through, so
// fork's 0 in the child does too.
int Checked(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  return rc;
}

// Runs `work` in a child process and returns what it returned. Each
// measurement has a process of its own, so that its peak memory is its own
// and this process stays small: a child starts with the parent's pages.
template <typename Result, typename Work>
Result InChild(Work work) {
  // The parent gets a copy of the bytes; a pointer into the child's heap would mean nothing there.
  static_assert(std::is_trivially_copyable_v<Result>);
  int fds[2];
  Checked(::pipe(fds), "pipe");
  // Text still in a stdio buffer would be copied by fork and printed by both processes.
  std::fflush(nullptr);
  const pid_t pid = Checked(::fork(), "fork");
  if (pid == 0) {
    ::close(fds[0]);
    // The child leaves through _exit at the end of this block whether `work` returns or throws. An
    // exception must not unwind into the parent's code, and the parent's destructors, such as a
    // ScratchDir's, must not run in the child and delete the directory.
    int code = 0;
    try {
      const Result result = work();
      WriteOrThrow(fds[1], &result, sizeof result);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tallyrn_bench: %s\n", e.what());
      code = 1;
    } catch (...) {
      std::fprintf(stderr, "tallyrn_bench: the run stopped\n");
      code = 1;
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  ::close(fds[1]);
  Result result{};
  // Read before waiting: a result larger than the pipe's buffer would hold up the child, which
  // could then not exit. With the parent's write end closed above, a child that dies early shows
  // as end of file and a short count.
  const size_t got = ReadAll(fds[0], &result, sizeof result);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A full result is not enough: the child must also have ended by itself and with code 0.
  if (got != sizeof result || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("a measuring process failed");
  }
  return result;
}

int64_t EntriesIn(const std::filesystem::path& dir) {
  int64_t n = 0;
  // The iterator leaves out "." and "..". RunDayAndFloor calls this before its DirectoryReadCount
  // exists, so these reads stay out of the tally.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The least a day can do on this file system: per shop one read and one
// write of the whole host file (pread, pwrite), one statement appended to
// the owner's mail file, and the run's syncs, spread over the shops as the
// run made them: the host file, the mail file, then a 64-byte journal line
// each.
Usage RunFloor(const std::filesystem::path& dir, const ModuleShape& shape, int64_t syncs) {
  const std::string statement = StatementText("Burger Barn", StatementAmounts{});
  const std::string journal_line = std::string(63, '.') + "\n";
  const Usage start = Usage::Now();
  const int host = Checked(::open((dir / "HOST" / HostFileName(shape)).c_str(), O_RDWR | O_CLOEXEC), "open host");
  const int journal = Checked(
      ::open((dir / "DATA" / "FLOOR.JNL").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644), "open journal");
  struct stat st {};
  Checked(::fstat(host, &st), "fstat");
  // The whole file goes through one buffer; writing back what was read leaves the host file as the
  // day left it.
  std::string image(static_cast<size_t>(st.st_size), '\0');
  for (int shop = 0; shop < kShops; ++shop) {
    if (::pread(host, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size()) ||
        ::pwrite(host, image.data(), image.size(), 0) != static_cast<ssize_t>(image.size())) {
      throw std::runtime_error("floor: host file read or write");
    }
    const std::string mail_path = (dir / "HOST" / MailFileName(shape, OwnerPosition(shape, shop))).string();
    const int mail = Checked(::open(mail_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644), "open mail");
    WriteOrThrow(mail, statement.data(), statement.size());
    // The shop's share by running totals, so that the remainders are not lost and the shares add
    // up to `syncs`. With 1000 syncs shop 0 gets 1000 / 255 = 3 and shop 1 gets 2000 / 255 - 3 =
    // 4.
    const int64_t shop_syncs = syncs * (shop + 1) / kShops - syncs * shop / kShops;
    for (int64_t k = 0; k < shop_syncs; ++k) {
      // From the third on each sync gets a fresh line first, so that there is something in the
      // journal to write out.
      if (k >= 2) WriteOrThrow(journal, journal_line.data(), journal_line.size());
      Checked(::fsync(k == 0 ? host : k == 1 ? mail : journal), "fsync");
    }
    ::close(mail);
  }
  ::close(journal);
  ::close(host);
  return Usage::Now() - start;
}

// The averages over the paying shops and over those in debt of a value of
// each shop but the first (`per_shop`, from the second shop on).
struct ByKindOfShop {
  double paying = 0;
  double indebted = 0;
};
ByKindOfShop AverageByKindOfShop(const std::vector<int64_t>& per_shop) {
  int64_t sum[2] = {};
  int shops[2] = {};
  for (size_t k = 0; k < per_shop.size(); ++k) {
    const int kind = Indebted(static_cast<int>(k + 1)) ? 1 : 0;
    sum[kind] += per_shop[k];
    ++shops[kind];
  }
  return {shops[0] > 0 ? static_cast<double>(sum[0]) / shops[0] : 0,
          shops[1] > 0 ? static_cast<double>(sum[1]) / shops[1] : 0};
}

// The average calls of a paying shop and of one in debt, from the calls
// counted at the end of each record.
void CallsByKindOfShop(const std::vector<int64_t>& at_end, DayResult* r) {
  std::vector<int64_t> calls;
  for (size_t shop = 1; shop < at_end.size(); ++shop) calls.push_back(at_end[shop] - at_end[shop - 1]);
  const ByKindOfShop average = AverageByKindOfShop(calls);
  r->paying_shop_calls = average.paying;
  r->indebted_shop_calls = average.indebted;
}

// The run's day over the module in `dir` with the real file system and a
// clock that does not sleep, then the floor over the same files.
DayResult RunDayAndFloor(const std::filesystem::path& dir, const ModuleShape& shape) {
  DayResult r;
  r.rss_before_kib = PeakRssKiB();
  r.host_entries = EntriesIn(dir / "HOST");
  r.host_file_bytes = static_cast<int64_t>(std::filesystem::file_size(dir / "HOST" / HostFileName(shape)));
  CountingFileSystem os_fs;
  os_fs.watched_path = (dir / "HOST" / HostFileName(shape)).string();
  NoWaitClock clock;
  clock.tally = &os_fs.tally;
  testing::ScriptedRandom random;
  testing::TestBreak operator_break;
  Console console(operator_break);
  RealProcesses processes(os_fs);
  const Usage start = Usage::Now();
  const int64_t started_us = clock.MonotonicMicros();
  Outcome outcome;
  {
    DirectoryReadCount count(os_fs.tally);
    Platform platform{console, os_fs, clock, random, processes, Environment{}, dir.string()};
    outcome = RunProgram({}, platform);
  }
  r.day = Usage::Now() - start;
  r.startup_us = clock.first_wait_micros - started_us;
  r.rss_peak_kib = PeakRssKiB();
  r.fs = os_fs.tally;
  r.waited_ms = clock.waited_ms;
  r.worked_in_waits_us = clock.worked_in_waits_us;
  CallsByKindOfShop(clock.calls_at_record_end, &r);
  r.exit_code = outcome.exit_code;
  std::snprintf(r.detail, sizeof r.detail, "%s", outcome.detail.c_str());
  if (outcome.exit_code == 0) r.floor = RunFloor(dir, shape, os_fs.tally.calls[kSync]);
  return r;
}

// The run's day over the module in `dir` on a disk whose syncs each take
// `flush_ms` more.
SlowDiskResult RunSlowDiskDay(const std::filesystem::path& dir, int flush_ms) {
  // Counted as in the other day, so that the two differ in the flushes only.
  CountingFileSystem os_fs;
  SlowFlushFileSystem disk(os_fs, flush_ms);
  NoWaitClock clock;
  testing::ScriptedRandom random;
  testing::TestBreak operator_break;
  Console console(operator_break);
  RealProcesses processes(disk);
  const Usage start = Usage::Now();
  Outcome outcome;
  {
    Platform platform{console, disk, clock, random, processes, Environment{}, dir.string()};
    outcome = RunProgram({}, platform);
  }
  SlowDiskResult r;
  r.own_wall_us = (Usage::Now() - start).wall_us - clock.worked_in_waits_us;
  const ByKindOfShop own = AverageByKindOfShop(clock.own_us_by_record);
  r.paying_shop_own_us = own.paying;
  r.indebted_shop_own_us = own.indebted;
  r.waited_ms = clock.waited_ms;
  r.exit_code = outcome.exit_code;
  std::snprintf(r.detail, sizeof r.detail, "%s", outcome.detail.c_str());
  return r;
}

void SleepMs(int ms) {
  // 2000 ms becomes 2 s and 0 ns, 250 ms becomes 0 s and 250000000 ns. A signal makes nanosleep
  // return early with the rest in `left`, and the loop sleeps that.
  struct timespec left {ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) < 0 && errno == EINTR) {
  }
}

// LockFile of the host player file's lock on the real clock, while another
// process holds it as `held_name` for `hold_ms` among `files` mail files.
LockResult MeasureLockWait(const std::filesystem::path& dir, int files, const std::string& held_name, int hold_ms) {
  MakeMailFiles(dir / "HOST", ModuleShape{}, files);
  // Two messages from the holder: on `held` that the lock file is there, on `released` when it was
  // taken away.
  int held[2];
  int released[2];
  Checked(::pipe(held), "pipe");
  Checked(::pipe(released), "pipe");
  std::fflush(nullptr);
  const pid_t holder = Checked(::fork(), "fork");
  if (holder == 0) {
    const std::string path = (dir / "HOST" / held_name).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) ::_exit(1);
    ::close(fd);
    WriteOrThrow(held[1], "h", 1);
    SleepMs(hold_ms);
    // Read before the unlink: read after it, the waiter could have the lock first and the
    // difference come out negative.
    const int64_t release = RealClock().MonotonicMicros();
    ::unlink(path.c_str());
    WriteOrThrow(released[1], &release, sizeof release);
    ::_exit(0);
  }
  char h = 0;
  // The wait may start only when the lock is surely held, or LockFile could take it at once.
  if (ReadAll(held[0], &h, 1) != 1) throw std::runtime_error("the holding process did not take the lock");

  LockResult r;
  CountingFileSystem os_fs;
  // The caching layer sits on top of the counting one, so the tally shows the calls that get past
  // the cache.
  RunFileSystem fs(os_fs);
  RealClock clock;
  testing::ScriptedRandom random;
  testing::TestBreak operator_break;
  Console console(operator_break);
  Files run_files(fs, console, Environment{}, dir.string());
  Context ctx{console, run_files, clock, random};
  const Usage start = Usage::Now();
  HeldLock lock;
  {
    DirectoryReadCount count(os_fs.tally);
    lock = LockFile(ctx, CountedString("HOST\\") + kHostPlayerGuardedName);
  }
  // Read close behind LockFile's return, since whatever ran in between would be added to the
  // hand-over time.
  const int64_t taken = clock.MonotonicMicros();
  r.waited = Usage::Now() - start;
  // Copied before Release, whose own calls are not part of the wait.
  r.fs = os_fs.tally;
  int64_t release = 0;
  // The holder writes this after its unlink, so the lock can be taken before the time has arrived;
  // the read waits for it.
  if (ReadAll(released[0], &release, sizeof release) != sizeof release) {
    throw std::runtime_error("the process holding the lock ended before releasing it");
  }
  r.release_to_take_us = taken - release;
  lock.Release();
  for (int fd : {held[0], held[1], released[0], released[1]}) ::close(fd);
  int status = 0;
  ::waitpid(holder, &status, 0);
  return r;
}

// ---------------------------------------------------------------------------
// Options and output.

constexpr const char* kUsage =
    "usage: tallyrn_bench [--short] [--sizes=N,...] [--players=N] [--mails=N] [--reps=N]\n"
    "                     [--flush-ms=N] [--hold=SECONDS] [--lock-sizes=N,...] [--upper] [--dir=DIR]\n"
    "  --short         small sizes, one repetition, the slow disk at the smallest size only,\n"
    "                  short lock holds (TALLYRN_BENCH_SHORT=1)\n"
    "  --sizes         host directory sizes (default 300,5000,100000)\n"
    "  --players       players in the host file (default: the size)\n"
    "  --mails         mail files in the host directory (default: the size)\n"
    "  --reps          repetitions of each size, the medians shown (default 3)\n"
    "  --flush-ms      what the slow disk adds to each sync (default 8; 0: no slow-disk day)\n"
    "  --hold          how long the other process holds the lock (default 2 s)\n"
    "  --lock-sizes    files beside the held lock (default 300,5000)\n"
    "  --upper         host files named PLAYER.DAT and MAILn.DAT, as DOS creates them\n"
    "  --dir           where the scratch directories go (default: this program's directory)\n";

// Ends the program with status 64, so that a bad command line can be told from a failed
// measurement, which gives 1.
[[noreturn]] void Usage64(const std::string& why) {
  std::fprintf(stderr, "tallyrn_bench: %s\n%s", why.c_str(), kUsage);
  std::exit(64);
}

int PositiveInt(const std::string& text, const std::string& option, int least) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  // `end` short of the terminating zero means text after the number, as in 12x. The upper bound
  // keeps the value well inside an int.
  if (text.empty() || *end != '\0' || errno != 0 || v < least || v > 10000000) {
    Usage64("bad value for " + option + ": '" + text + "'");
  }
  return static_cast<int>(v);
}

std::vector<int> IntList(const std::string& text, const std::string& option) {
  std::vector<int> list;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    // For 300,5000 the first turn takes 3 characters from 0. In the last turn `comma` is npos and
    // the length is cut to what is left, 5000. An empty item, as a comma at the end leaves, is
    // refused by PositiveInt.
    list.push_back(PositiveInt(text.substr(start, comma - start), option, 1));
    if (comma == std::string::npos) return list;
    start = comma + 1;
  }
}

void ApplyShortForm(Options& o) {
  o.short_form = true;
  o.sizes = {300, 2000};
  o.reps = 1;
  o.flush_every_size = false;
  o.hold_s = 0.25;
  o.lock_sizes = {300, 2000};
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  const char* short_env = std::getenv("TALLYRN_BENCH_SHORT");
  if (short_env != nullptr && *short_env != '\0' && std::strcmp(short_env, "0") != 0) ApplyShortForm(o);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::find(args.begin(), args.end(), "--short") != args.end()) ApplyShortForm(o);
  for (const std::string& arg : args) {
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (name == "--short" || name == "--upper") {
      if (eq != std::string::npos) Usage64("option '" + name + "' takes no value");
      if (name == "--upper") o.upper = true;
    } else if (eq == std::string::npos) {
      Usage64("unknown option '" + arg + "'");
    } else if (name == "--sizes") {
      o.sizes = IntList(value, name);
    } else if (name == "--players") {
      o.players = PositiveInt(value, name, 1);
    } else if (name == "--mails") {
      o.mails = PositiveInt(value, name, 0);
    } else if (name == "--reps") {
      o.reps = PositiveInt(value, name, 1);
    } else if (name == "--flush-ms") {
      o.flush_ms = PositiveInt(value, name, 0);
    } else if (name == "--hold") {
      o.hold_s = std::atof(value.c_str());
      if (o.hold_s <= 0 || o.hold_s * 1e6 >= static_cast<double>(kStaleLockMicros)) {
        Usage64("--hold must be above 0 and below the stale-lock limit (3.02 s)");
      }
    } else if (name == "--lock-sizes") {
      o.lock_sizes = IntList(value, name);
    } else if (name == "--dir") {
      o.dir = value;
    } else {
      Usage64("unknown option '" + arg + "'");
    }
  }
  if (o.dir.empty()) o.dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return o;
}

std::string FileSystemName(const std::filesystem::path& dir) {
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return "unknown (statfs failed)";
  const unsigned long type = static_cast<unsigned long>(fs.f_type);
  const char* name = "unknown";
  // The numbers are the f_type values Linux gives; ext2, ext3 and ext4 share one. An unlisted type
  // still shows by its number.
  switch (type) {
    case 0xEF53: name = "ext2/ext3/ext4"; break;
    case 0x01021994: name = "tmpfs"; break;
    case 0x58465342: name = "xfs"; break;
    case 0x9123683E: name = "btrfs"; break;
    case 0x794C7630: name = "overlayfs"; break;
    case 0x2FC12FC1: name = "zfs"; break;
    case 0xF2F52010: name = "f2fs"; break;
    case 0x6969: name = "nfs"; break;
    case 0x65735546: name = "fuse"; break;
  }
  char text[80];
  std::snprintf(text, sizeof text, "%s (statfs f_type 0x%lx)", name, type);
  return text;
}

std::string Fixed(double v, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// Takes a copy because it sorts. With an even number of values it is the upper of the middle two:
// 1, 2, 3, 4 gives 3. The list must not be empty, which --reps of at least 1 ensures.
int64_t Median(std::vector<int64_t> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct SizeRun {
  int size = 0;
  ModuleShape shape;
  std::vector<DayResult> reps;
  std::vector<SlowDiskResult> slow_disk_reps;  // none where the slow disk was not run

  const DayResult& Last() const { return reps.back(); }
  // `part` picks the day or the floor and `field` the wall or CPU time within it, so one function
  // serves all four.
  int64_t MedianOf(int64_t Usage::*field, Usage DayResult::*part) const {
    std::vector<int64_t> v;
    for (const DayResult& r : reps) v.push_back(r.*part.*field);
    return Median(v);
  }
};

constexpr int kLabelWidth = 42;
constexpr int kColumnWidth = 19;

// Calls `cell` once for each run and sets the answers right-aligned in columns of one width, so
// that the rows line up under each other.
void Row(const std::string& label, const std::vector<SizeRun>& runs,
         const std::function<std::string(const SizeRun&)>& cell) {
  std::printf("%-*s", kLabelWidth, label.c_str());
  for (const SizeRun& run : runs) std::printf("%*s", kColumnWidth, cell(run).c_str());
  std::printf("\n");
}

void Heading(const std::string& text) { std::printf("\n%s\n", text.c_str()); }

double PerShop(int64_t v) { return static_cast<double>(v) / kShops; }

// A floor too short to measure gives a dash instead of a division by zero.
std::string Ratio(int64_t a, int64_t b) { return b > 0 ? Fixed(static_cast<double>(a) / b, 1) + "x" : "-"; }

// Wall / waits of a real night that sleeps `waits_us` and works `own_us`
// outside the waits.
std::string WallOverWaits(double waits_us, double own_us) {
  return Fixed((waits_us + std::max(0.0, own_us)) / waits_us, 4);
}

// The run's own time outside the waits (median), with the disk's syncs.
double OwnOutsideWaitsUs(const SizeRun& r) {
  return static_cast<double>(r.MedianOf(&Usage::wall_us, &DayResult::day) - r.Last().worked_in_waits_us);
}

// Wall / waits of a real night on the slow disk (median), or "-" where it
// was not run.
std::string SlowDiskRatio(const SizeRun& r) {
  if (r.slow_disk_reps.empty()) return "-";
  std::vector<int64_t> own;
  for (const SlowDiskResult& s : r.slow_disk_reps) own.push_back(s.own_wall_us);
  return WallOverWaits(r.slow_disk_reps.back().waited_ms * 1e3, static_cast<double>(Median(own)));
}

// The same for a night of shops of one kind (`own`: a shop's own time).
std::string SlowDiskRatioOf(const SizeRun& r, double SlowDiskResult::*own) {
  if (r.slow_disk_reps.empty()) return "-";
  std::vector<int64_t> shop_us;
  for (const SlowDiskResult& s : r.slow_disk_reps) shop_us.push_back(static_cast<int64_t>(s.*own));
  return WallOverWaits(kMandatedWaitMsPerRecord * 1e3, static_cast<double>(Median(shop_us)));
}

void PrintDayTable(const std::vector<SizeRun>& runs, int flush_ms) {
  Row("Host directory size (--sizes)", runs, [](const SizeRun& r) { return std::to_string(r.size); });
  Row("  entries as the day starts", runs, [](const SizeRun& r) { return std::to_string(r.Last().host_entries); });
  Row("  players in the host file", runs, [](const SizeRun& r) { return std::to_string(r.shape.players); });
  Row("  mail files", runs, [](const SizeRun& r) { return std::to_string(r.shape.mails); });
  Row("  host file (bytes)", runs, [](const SizeRun& r) { return std::to_string(r.Last().host_file_bytes); });
  Row("  repetitions (medians shown)", runs, [](const SizeRun& r) { return std::to_string(r.reps.size()); });

  Heading("Per shop: calls through the seam (ms per shop spent in them)");
  for (int kind = 0; kind < kFsKinds; ++kind) {
    Row(std::string("  ") + FsKindName(kind), runs, [kind](const SizeRun& r) {
      const FsTally& t = r.Last().fs;
      return Fixed(PerShop(t.calls[kind]), 2) + " (" + Fixed(PerShop(t.nanos[kind]) / 1e6, 2) + " ms)";
    });
  }
  Row("  all calls", runs, [](const SizeRun& r) { return Fixed(PerShop(r.Last().fs.AllCalls()), 1); });
  Row("  a paying shop's", runs, [](const SizeRun& r) { return Fixed(r.Last().paying_shop_calls, 1); });
  Row("  a shop in debt's", runs, [](const SizeRun& r) { return Fixed(r.Last().indebted_shop_calls, 1); });
  Row("  but the host file's reads and writes", runs, [](const SizeRun& r) {
    return Fixed(PerShop(r.Last().fs.AllCalls() - r.Last().fs.watched_calls), 1);
  });
  Row("  bytes read (files)", runs, [](const SizeRun& r) { return Fixed(PerShop(r.Last().fs.bytes_read), 0); });
  Row("  but the host file's", runs, [](const SizeRun& r) {
    return Fixed(PerShop(r.Last().fs.bytes_read - r.Last().fs.watched_bytes_read), 0);
  });
  Row("  bytes written", runs, [](const SizeRun& r) { return Fixed(PerShop(r.Last().fs.bytes_written), 0); });
  Row("  directory entries read (readdir)", runs,
      [](const SizeRun& r) { return Fixed(PerShop(r.Last().fs.dir_entries), 0); });
  Row("  directory name bytes read", runs,
      [](const SizeRun& r) { return Fixed(PerShop(r.Last().fs.dir_name_bytes), 0); });

  Heading("Day of 255 shops, the mandated waits not slept (median)");
  Row("  wall (ms)", runs,
      [](const SizeRun& r) { return Fixed(r.MedianOf(&Usage::wall_us, &DayResult::day) / 1e3, 1); });
  Row("  CPU, user + system (ms)", runs,
      [](const SizeRun& r) { return Fixed(r.MedianOf(&Usage::cpu_us, &DayResult::day) / 1e3, 1); });
  Row("  of which in sync calls (ms)", runs,
      [](const SizeRun& r) { return Fixed(r.Last().fs.nanos[kSync] / 1e6, 1); });
  Row("  mandated waits, not slept (s)", runs,
      [](const SizeRun& r) { return Fixed(r.Last().waited_ms / 1e3, 1); });
  // A real night sleeps the mandated waits, less the work it does within
  // them: the wall time then is the waits plus the run's own time outside
  // them, with or without the disk's syncs.
  Row("  wall / waits, with the disk's syncs", runs,
      [](const SizeRun& r) { return WallOverWaits(r.Last().waited_ms * 1e3, OwnOutsideWaitsUs(r)); });
  Row("  wall / waits, the syncs taken out", runs, [](const SizeRun& r) {
    const double own_us = r.MedianOf(&Usage::wall_us, &DayResult::day) - r.Last().fs.nanos[kSync] / 1e3;
    return WallOverWaits(r.Last().waited_ms * 1e3, own_us);
  });
  if (flush_ms > 0) {
    const std::string flushes = std::to_string(flush_ms) + " ms flushes";
    Row("  wall / waits, " + flushes, runs, SlowDiskRatio);
    Row("    a night of paying shops", runs,
        [](const SizeRun& r) { return SlowDiskRatioOf(r, &SlowDiskResult::paying_shop_own_us); });
    Row("    a night of shops in debt", runs,
        [](const SizeRun& r) { return SlowDiskRatioOf(r, &SlowDiskResult::indebted_shop_own_us); });
  }
  Row("  CPU, % of that wall", runs, [](const SizeRun& r) {
    const double wall_us = r.Last().waited_ms * 1e3 + std::max(0.0, OwnOutsideWaitsUs(r));
    return Fixed(100.0 * r.MedianOf(&Usage::cpu_us, &DayResult::day) / wall_us, 2);
  });
  Row("  host file read a shop (x its size)", runs, [](const SizeRun& r) {
    const double host = static_cast<double>(r.Last().host_file_bytes);
    return host > 0 ? Fixed(PerShop(r.Last().fs.watched_bytes_read) / host, 3) : std::string("-");
  });
  Row("  start-up before the first record (ms)", runs,
      [](const SizeRun& r) { return Fixed(r.Last().startup_us / 1e3, 1); });
  Row("  syncs a shop", runs, [](const SizeRun& r) { return Fixed(PerShop(r.Last().fs.calls[kSync]), 2); });
  for (int kind = 0; kind < kSyncKinds; ++kind) {
    Row(std::string("    of ") + SyncKindName(kind), runs,
        [kind](const SizeRun& r) { return Fixed(PerShop(r.Last().fs.syncs_of[kind]), 2); });
  }

  Heading("Floor on the same files: per shop 1 pread + 1 pwrite of the host file, 1 mail append, the run's syncs");
  Row("  syncs per shop (the run's)", runs, [](const SizeRun& r) { return Fixed(PerShop(r.Last().fs.calls[kSync]), 2); });
  Row("  wall (ms)", runs,
      [](const SizeRun& r) { return Fixed(r.MedianOf(&Usage::wall_us, &DayResult::floor) / 1e3, 1); });
  Row("  CPU, user + system (ms)", runs,
      [](const SizeRun& r) { return Fixed(r.MedianOf(&Usage::cpu_us, &DayResult::floor) / 1e3, 1); });
  Row("  day / floor, wall", runs, [](const SizeRun& r) {
    return Ratio(r.MedianOf(&Usage::wall_us, &DayResult::day), r.MedianOf(&Usage::wall_us, &DayResult::floor));
  });
  Row("  day / floor, CPU", runs, [](const SizeRun& r) {
    return Ratio(r.MedianOf(&Usage::cpu_us, &DayResult::day), r.MedianOf(&Usage::cpu_us, &DayResult::floor));
  });

  Heading("Memory (getrusage ru_maxrss)");
  Row("  peak of the day's process (KiB)", runs, [](const SizeRun& r) { return std::to_string(r.Last().rss_peak_kib); });
  Row("  the same process before the day (KiB)", runs,
      [](const SizeRun& r) { return std::to_string(r.Last().rss_before_kib); });
  Row("  host file (KiB)", runs, [](const SizeRun& r) { return Fixed(r.Last().host_file_bytes / 1024.0, 0); });
}

struct LockCase {
  int files;
  std::string held_name;
  LockResult result;
};

void PrintLockTable(const std::vector<LockCase>& cases, int hold_ms) {
  std::printf("\nLock wait on the real clock: another process holds the host file's lock (HOST\\Player.DaX, in the\n"
              "spelling shown) for %.2f s while LockFile waits for it; release->take is from its unlink to\n"
              "LockFile's return\n", hold_ms / 1e3);
  std::printf("%8s  %-12s %9s %9s %12s %15s %8s %14s\n", "files", "held as", "wait (s)", "CPU (ms)",
              "CPU ms/s", "release->take", "calls", "dir entries/s");
  for (const LockCase& c : cases) {
    const LockResult& r = c.result;
    // The rates divide by the measured wait and not by the hold, so cases of unequal length can be
    // compared: 5 ms of CPU over 2 s gives 2.50 ms/s.
    const double wait_s = r.waited.wall_us / 1e6;
    std::printf("%8d  %-12s %9.2f %9.1f %12.2f %12.2f ms %8lld %14.0f\n", c.files, c.held_name.c_str(), wait_s,
                r.waited.cpu_us / 1e3, r.waited.cpu_us / 1e3 / wait_s, r.release_to_take_us / 1e3,
                static_cast<long long>(r.fs.AllCalls()), r.fs.dir_entries / wait_s);
  }
}

void ThrowUnlessDone(int exit_code, const char* detail) {
  if (exit_code != 0) {
    throw std::runtime_error("the day ended with exit code " + std::to_string(exit_code) + ": " + detail);
  }
}

// A day on a fresh module of `shape` on the slow disk.
SlowDiskResult MeasureSlowDisk(const Options& o, const ModuleShape& shape, int size, int rep) {
  std::fprintf(stderr, "tallyrn_bench: %d entries, run %d: the day on a disk with %d ms flushes...\n", size, rep + 1,
               o.flush_ms);
  ScratchDir dir(o.dir);
  InChild<int>([&] {
    MakeModule(dir.path(), shape);
    return 0;
  });
  const SlowDiskResult r = InChild<SlowDiskResult>([&] { return RunSlowDiskDay(dir.path(), o.flush_ms); });
  ThrowUnlessDone(r.exit_code, r.detail);
  return r;
}

SizeRun MeasureSize(const Options& o, int size) {
  const bool slow_disk =
      o.flush_ms > 0 && (o.flush_every_size || size == *std::min_element(o.sizes.begin(), o.sizes.end()));
  SizeRun run;
  run.size = size;
  run.shape = ModuleShape{o.players > 0 ? o.players : size, o.mails >= 0 ? o.mails : size, o.upper};
  for (int rep = 0; rep < o.reps; ++rep) {
    std::fprintf(stderr, "tallyrn_bench: %d entries, run %d: making the module...\n", size, rep + 1);
    ScratchDir dir(o.dir);
    InChild<int>([&] {
      MakeModule(dir.path(), run.shape);
      return 0;
    });
    std::fprintf(stderr, "tallyrn_bench: %d entries, run %d: the day and the floor...\n", size, rep + 1);
    run.reps.push_back(InChild<DayResult>([&] { return RunDayAndFloor(dir.path(), run.shape); }));
    ThrowUnlessDone(run.reps.back().exit_code, run.reps.back().detail);
    if (slow_disk) run.slow_disk_reps.push_back(MeasureSlowDisk(o, run.shape, size, rep));
  }
  return run;
}

int Main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  const int hold_ms = static_cast<int>(o.hold_s * 1000);
  std::vector<SizeRun> runs;
  for (int size : o.sizes) runs.push_back(MeasureSize(o, size));
  std::vector<LockCase> locks;
  for (int files : o.lock_sizes) {
    for (const char* held_name : {"PLAYER.DAX", "player.dax"}) {
      std::fprintf(stderr, "tallyrn_bench: lock wait, %d files, held as %s...\n", files, held_name);
      ScratchDir dir(o.dir);
      locks.push_back(LockCase{files, held_name, InChild<LockResult>([&] {
                                 return MeasureLockWait(dir.path(), files, held_name, hold_ms);
                               })});
    }
  }

  std::printf("tallyrn_bench%s: a day of %d Fast-Food shops, every owner in the host file, %d of them in debt\n",
              o.short_form ? " (short form)" : "", kShops, IndebtedShops());
  std::printf("scratch directories below %s, on %s\n", o.dir.c_str(), FileSystemName(o.dir).c_str());
  std::printf("host directory names: %s; mandated waits %d ms a roster record, %.1f s for the day\n",
              o.upper ? "PLAYER.DAT, MAILn.DAT (as DOS creates them)" : "player.dat, Mailn.DAT (as the run creates them)",
              kMandatedWaitMsPerRecord, kMandatedWaitMsPerRecord * kShops / 1e3);
  if (o.flush_ms > 0) {
    std::printf("each day also run on a fresh module with each sync %d ms slower (a slow disk's flush), the syncs\n"
                "made within a wait hidden by it%s\n",
                o.flush_ms, o.flush_every_size ? "" : "; in the short form at the smallest size only");
  }
  std::printf("\n");
  PrintDayTable(runs, o.flush_ms);
  PrintLockTable(locks, hold_ms);
  return 0;
}

}  // namespace
}  // namespace tallyrn::bench

int main(int argc, char** argv) {
  try {
    return tallyrn::bench::Main(argc, argv);
  } catch (const std::exception& e) {
    // Failures of the measuring children arrive here too, as the exception InChild throws in this
    // process.
    std::fprintf(stderr, "tallyrn_bench: %s\n", e.what());
    return 1;
  }
}
