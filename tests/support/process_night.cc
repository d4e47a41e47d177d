#include "support/process_night.h"

#include <signal.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "economy/records.h"
#include "run/run_lock.h"
#include "run/shop_config.h"
#include "support/process.h"
#include "support/harness.h"
#include "support/statements.h"

namespace tallyrn::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string Owner(int i) { return "Owner" + std::to_string(i); }

// Whether process `pid` is (stopped) in a sleep: one of the night's waits.
bool InASleep(pid_t pid) {
  const std::string call = ReadBytes("/proc/" + std::to_string(pid) + "/syscall");
  if (call.empty() || call.rfind("running", 0) == 0) return false;
  const long number = std::strtol(call.c_str(), nullptr, 10);
#ifdef SYS_nanosleep
  if (number == SYS_nanosleep) return true;
#endif
  return number == SYS_clock_nanosleep;
}

// Stops `run` (SIGSTOP) in one of its night's waits: between two changes,
// never after its look at its lock and before the change that follows it,
// a window that no lock closes. False when it ended first.
bool StopInAWait(StartedProcess& run) {
  const auto deadline = SteadyClock::now() + std::chrono::minutes(2);
  while (run.Running() && SteadyClock::now() < deadline) {
    kill(run.pid(), SIGSTOP);
    if (AwaitProcessState(run.pid(), 'T') && InASleep(run.pid())) return true;
    kill(run.pid(), SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  return false;
}

std::optional<RunLockHolder> RunLockIn(const std::filesystem::path& module) {
  return ParseRunLock(ReadBytes(module / "DATA" / "TALLYRN.RUN"));
}

// Waits until a lock other than the one with `token` stands in `module`;
// false when none did while `run` went on.
bool LockTakenFrom(const std::filesystem::path& module, const std::string& token, StartedProcess& run) {
  const auto deadline = SteadyClock::now() + std::chrono::seconds(kRunLockStaleSeconds + 120);
  while (run.Running() && SteadyClock::now() < deadline) {
    const std::optional<RunLockHolder> holder = RunLockIn(module);
    if (holder.has_value() && holder->token != token) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

void MakeBuiltProgramModule(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "DATA");
  std::filesystem::create_directories(dir / "HOST");
  // copy_file throws when the target exists, so the directory must not hold a "tallyrn" yet.
  std::filesystem::copy_file(TALLYRN_BINARY, dir / "tallyrn");
  ShopConfig config;
  config.SetGamePath("HOST\\");
  WriteBytes(dir / "DATA" / "SHOP.CFG", ImageOf(config));
}

void MakeProcessNight(const std::filesystem::path& dir, int shops) {
  MakeBuiltProgramModule(dir);
  std::vector<ShopPlayerRec> roster;
  std::vector<HostPlayerRec> hosts;
  for (int i = 0; i < shops; ++i) {
    roster.push_back(MakeShop(Owner(i), "U", 1));
    roster.back().SetDayCount(static_cast<uint16_t>(i));
    // The odd ones have nothing and run into debt.
    hosts.push_back(MakeHost(Owner(i), i % 2 == 1 ? 0 : 5000, i % 2 == 1 ? -20000000 : 2000000, 40 + i));
    if (i % 3 == 0) WriteBytes(dir / "HOST" / ("Mail" + std::to_string(i) + ".DAT"), "earlier mail\r\n");
  }
  WriteBytes(dir / "DATA" / "PLAYER.DAT", ImageOf(roster));
  WriteBytes(dir / "HOST" / "player.dat", ImageOf(hosts));
}

void ExpectProcessNightSettledOnce(const std::filesystem::path& dir, const std::string& name) {
  const std::string roster = ReadBytes(dir / "DATA" / "PLAYER.DAT");
  const std::string hosts = ReadBytes(dir / "HOST" / "player.dat");
  const std::string ledger =
      std::filesystem::exists(dir / "DATA" / "Minus.DAT") ? ReadBytes(dir / "DATA" / "Minus.DAT") : "";
  const int shops = static_cast<int>(roster.size() / ShopPlayerRec::kSize);
  for (int i = 0; i < shops; ++i) {
    const std::string shop = name + ", " + Owner(i);
    EXPECT_EQ(RecordAt<ShopPlayerRec>(roster, i).DayCount(), i + 1) << shop;
    const std::string mail = ReadBytes(dir / "HOST" / ("Mail" + std::to_string(i) + ".DAT"));
    EXPECT_EQ(Count(mail, "Good luck tommorow.."), 1u) << shop;
    const HostPlayerRec host = RecordAt<HostPlayerRec>(hosts, i);
    EXPECT_EQ(StatementValue(mail, "Bank account now: `0"), host.Bank()) << shop;
    EXPECT_EQ(StatementValue(mail, "Gold in hand now: `0"), host.Gold()) << shop;
    const int64_t debt = StatementValue(mail, "YOU NEED TO REPAY US: ");
    int64_t owed = 0;
    for (const DebtRecord& entry : WholeRecords<DebtRecord>(ledger)) {
      if (entry.Handle().str() == Owner(i)) owed += entry.Amount();
    }
    EXPECT_EQ(owed, debt == INT64_MIN ? 0 : debt) << shop;
  }
}

void ExpectHeldUpNightTakenOver(const std::filesystem::path& module, const std::filesystem::path& first,
                                const Starter& second, const std::filesystem::path& second_dir,
                                const std::string& name) {
  // In a session of its own, so that no exit of another process can make
  // its process group an orphaned one with a stopped member, which the
  // system would hang up.
  StartedProcess night(ProgramOnPath("setsid"), {TALLYRN_BINARY}, first);
  // Its night has begun (its journal is there, the lock its own) and gone on a while.
  const auto under_way = SteadyClock::now() + std::chrono::seconds(1);
  while (SteadyClock::now() < under_way || !std::filesystem::exists(module / "DATA" / "TALLYRN.JNL")) {
    ASSERT_TRUE(night.Running()) << name << ": the night ended before it was held up";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(StopInAWait(night)) << name << ": the night ended before it was held up";
  const auto held_up = SteadyClock::now();
  const std::string token = RunLockIn(module).value_or(RunLockHolder{}).token;
  if (second.host == ThisHost()) {
    const ProcessResult refused = StartedProcess(second.program, second.args, second_dir).Wait();
    EXPECT_EQ(refused.exit_code, kExitRunning) << name << "\n" << refused.out << refused.err;
    EXPECT_EQ(EventIn(refused.out, "refused").value_or(ParsedLine{}).Get("reason"), "stopped") << name;
    // Its last refresh came at most a refresh's time before it was held up.
    std::this_thread::sleep_until(held_up + std::chrono::seconds(kRunLockStaleSeconds + 2));
  }
  StartedProcess taker(second.program, second.args, second_dir);
  const bool taken = LockTakenFrom(module, token, taker);
  kill(night.pid(), SIGCONT);
  EXPECT_TRUE(taken) << name << ": the start never took the night over";
  const ProcessResult lost = night.Wait();
  EXPECT_EQ(lost.exit_code, kExitRunning) << name << ": the held-up night\n" << lost.out << lost.err;
  EXPECT_TRUE(EventIn(lost.out, "lock_lost").has_value()) << name << "\n" << lost.out;
  const ProcessResult finished = taker.Wait();
  EXPECT_EQ(finished.exit_code, 0) << name << ": the start that took over\n" << finished.out << finished.err;
  EXPECT_EQ(EventIn(finished.out, "lock_broken").value_or(ParsedLine{}).Get("reason"), "stale")
      << name << "\n" << finished.out;
  EXPECT_EQ(EventIn(finished.out, "night").value_or(ParsedLine{}).Get("mode"), "resume") << name;
  ExpectProcessNightSettledOnce(module, name);
}

}  // namespace tallyrn::testing
