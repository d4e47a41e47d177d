// One run of a module at a time, with the built program: a second start
// while a night is under way (at the same instant, during it, or through
// another mount of the module's directory, as another node) is refused at
// and changes nothing, also from other PID and time namespaces; a run that
// was killed is gone for the next start at once, a zombie too, and a
// stopped one is named as stopped. Every shop is settled exactly once.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "economy/records.h"
#include "run/run_lock.h"
#include "support/harness.h"
#include "support/nodes.h"
#include "support/process.h"
#include "support/process_night.h"
#include "support/record_lines.h"

namespace tallyrn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::ProcessResult;
using testing::ReadBytes;
using testing::StartedProcess;
using testing::EventIn;
using testing::On;
using testing::ProgramOnPath;
using testing::Starter;
using testing::ThisHost;
using testing::WhyNoOtherHost;
using testing::WriteBytes;

// Far beyond anything the runs take, however loaded the machine: only a
// hung run reaches it.
constexpr auto kPatience = std::chrono::seconds(120);

fs::path LockOf(const fs::path& dir) { return dir / "DATA" / "TALLYRN.RUN"; }

// The night is over and every shop was settled once: no lock (nor a file
// of taking one) left behind, the journal telling a new start that the
// day is done, a day counted, one statement mailed that agrees with the
// host record and the ledger.
void ExpectSettledOnce(const fs::path& dir, const std::string& name) {
  for (const fs::directory_entry& entry : fs::directory_iterator(dir / "DATA")) {
    std::string file = entry.path().filename().string();
    for (char& c : file) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(file.rfind("TALLYRN.RUN", 0), 0u) << name << ": left behind: " << entry.path();
  }
  const ProcessResult again = testing::RunProcess(TALLYRN_BINARY, {}, dir);
  EXPECT_EQ(again.exit_code, 2) << name << ": a start after the night\n" << again.err;
  EXPECT_NE(again.err.find("already been run"), std::string::npos) << name << "\n" << again.err;

  testing::ExpectProcessNightSettledOnce(dir, name);
}

// The second start was turned away because of the run in process `holder`
// on host `holder_host`, and said so in its record and on its standard error.
void ExpectRefused(const ProcessResult& refused, pid_t holder, const std::string& holder_host,
                   const std::string& name) {
  EXPECT_EQ(refused.exit_code, kExitRunning) << name << "\n" << refused.out << refused.err;
  const std::optional<testing::ParsedLine> event = EventIn(refused.out, "refused");
  ASSERT_TRUE(event.has_value()) << name << ": no refused event in\n" << refused.out;
  EXPECT_EQ(event->Get("reason"), "running") << name;
  EXPECT_EQ(event->Get("holder_pid"), std::to_string(holder)) << name;
  // The refused start's own lines name it (a number of its own PID
  // namespace), beside the holder.
  EXPECT_NE(event->Get("pid"), std::nullopt) << name;
  EXPECT_EQ(event->Get("host"), holder_host) << name;
  EXPECT_NE(refused.err.find("another run of the module"), std::string::npos) << name << "\n" << refused.err;
  EXPECT_NE(refused.err.find("process " + std::to_string(holder) + " on host " + holder_host + ","),
            std::string::npos)
      << name << ": the holder is not named in\n" << refused.err;
  EXPECT_FALSE(EventIn(refused.out, "settled").has_value()) << name << ": the refused run settled a shop";
}

StartedProcess Start(const Starter& starter, const fs::path& dir) {
  return StartedProcess(starter.program, starter.args, dir);
}

// Waits for the first of `runs` to end and gives its place in the list
// (the list's size when none ended in time).
size_t FirstToEnd(std::initializer_list<StartedProcess*> runs) {
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    size_t at = 0;
    for (StartedProcess* run : runs) {
      if (!run->Running()) return at;
      ++at;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return runs.size();
}

// What a run that did not get as far as expected wrote, once it is stopped.
std::string StoppedOutput(StartedProcess& run) {
  run.Kill();
  const ProcessResult result = run.Wait();
  return "exit " + std::to_string(result.exit_code) + "\n" + result.out + result.err;
}

// Waits until `run` has held the module's lock for a while, about a second
// into its night; false when it ended or never took the lock.
bool NightUnderWay(StartedProcess& run, const fs::path& module) {
  const auto second_in = Clock::now() + std::chrono::seconds(1);
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < second_in || !fs::exists(LockOf(module))) {
    if (!run.Running() || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return run.Running();
}

// A night started through `first_dir` on this machine, and a second start
// through `second_dir` by `second` while it goes on: both the module in
// `module`, or mounts of it.
void SecondStartDuringTheNight(const fs::path& module, const fs::path& first_dir, const fs::path& second_dir,
                               const Starter& second, const std::string& name) {
  StartedProcess night(TALLYRN_BINARY, {}, first_dir);
  ASSERT_TRUE(NightUnderWay(night, module)) << name << "\n" << StoppedOutput(night);
  const ProcessResult refused = Start(second, second_dir).Wait();
  EXPECT_TRUE(night.Running()) << name << ": the second start waited for the night to end";
  ExpectRefused(refused, night.pid(), ThisHost(), name);
  const ProcessResult finished = night.Wait();
  EXPECT_EQ(finished.exit_code, 0) << name << "\n" << finished.err;
  ExpectSettledOnce(module, name);
}

TEST(OneRun, RunsStartedTogetherSettleEveryShopOnce) {
  // A race: each round gives the two runs another chance to both get in.
  for (int round = 0; round < 5; ++round) {
    const std::string name = "round " + std::to_string(round);
    testing::TempDir dir;
    testing::MakeProcessNight(dir.path());
    testing::StartGate gate;
    StartedProcess a(TALLYRN_BINARY, {}, dir.path(), {}, &gate);
    StartedProcess b(TALLYRN_BINARY, {}, dir.path(), {}, &gate);
    gate.Open();
    const size_t first = FirstToEnd({&a, &b});
    ASSERT_LT(first, 2u) << name << ": neither run ended";
    StartedProcess& refused = first == 0 ? a : b;
    StartedProcess& night = first == 0 ? b : a;
    EXPECT_TRUE(night.Running()) << name << ": the refused start waited for the night to end";
    ExpectRefused(refused.Wait(), night.pid(), ThisHost(), name);
    const ProcessResult finished = night.Wait();
    EXPECT_EQ(finished.exit_code, 0) << name << "\n" << finished.err;
    ExpectSettledOnce(dir.path(), name);
  }
}

TEST(OneRun, StartDuringTheNightIsRefusedAtOnce) {
  testing::TempDir dir;
  testing::MakeProcessNight(dir.path());
  SecondStartDuringTheNight(dir.path(), dir.path(), dir.path(), On(""), "one directory");
}

// The module's directory mounted again through bindfs (FUSE) for as long
// as the object lives: a second view of it, as another node sharing it
// would have.
class BindMount {
 public:
  BindMount(const fs::path& source, const fs::path& at) : at_(at) {
    const std::string bindfs = ProgramOnPath("bindfs");
    if (bindfs.empty()) {
      why_not_ = "no bindfs on the PATH (Debian: bindfs)";
      return;
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      why_not_ = "/dev/fuse cannot be opened here";
      return;
    }
    fs::create_directories(at);
    const ProcessResult mount = testing::RunProcess(bindfs, {"--no-allow-other", source.string(), at.string()}, "/");
    struct stat below {}, above {};
    if (mount.exit_code != 0 || stat(source.c_str(), &below) != 0 || stat(at.c_str(), &above) != 0 ||
        below.st_dev == above.st_dev) {
      mounted_ = mount.exit_code == 0;
      why_not_ = "bindfs cannot mount " + at.string() + " here (exit " + std::to_string(mount.exit_code) +
                 "): " + mount.err;
      return;
    }
    mounted_ = true;
  }
  ~BindMount() {
    if (mounted_ && !testing::UnmountFuse(at_.string())) ADD_FAILURE() << "cannot unmount " << at_;
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  // Why there is no mount; empty when there is.
  const std::string& why_not() const { return why_not_; }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_not_;
};

TEST(OneRun, StartThroughAnotherMountIsRefused) {
  // Two mounts of one directory, as two nodes see the module: first with
  // both runs on this machine, then with the second on another.
  for (const std::string second_host : {"", "node2"}) {
    const std::string name = second_host.empty() ? "two mounts, one machine" : "two mounts, two machines";
    testing::TempDir dir;
    const fs::path module = dir / "module";
    // From another machine the start watches the lock's refreshes.
    testing::MakeProcessNight(module, second_host.empty() ? testing::kProcessNightShops
                                                          : testing::kLongProcessNightShops);
    BindMount node1(module, dir / "node1");
    if (!node1.why_not().empty()) GTEST_SKIP() << node1.why_not();
    BindMount node2(module, dir / "node2");
    if (!node2.why_not().empty()) GTEST_SKIP() << node2.why_not();
    if (const std::string why = second_host.empty() ? "" : WhyNoOtherHost(); !why.empty()) GTEST_SKIP() << why;
    SecondStartDuringTheNight(module, dir / "node1", dir / "node2", On(second_host), name);
  }
}

// A night held up past its lock's breaking age is taken over, by a start
// on this machine (refused while the stop is fresh) and by one through
// another mount on another machine (which watches the lock); let go on,
// the held-up night stops before its next change. Both wait the breaking
// age out, side by side.
TEST(OneRun, HeldUpNightIsTakenOverAndStopsBeforeItsNextChange) {
  testing::TempDir one_machine;
  testing::MakeProcessNight(one_machine.path(), testing::kLongProcessNightShops);
  std::thread here([&] {
    testing::ExpectHeldUpNightTakenOver(one_machine.path(), one_machine.path(), On(""), one_machine.path(),
                                        "one machine");
  });
  testing::TempDir dir;
  const fs::path module = dir / "module";
  testing::MakeProcessNight(module, testing::kLongProcessNightShops);
  std::string why_not;
  {
    BindMount node1(module, dir / "node1");
    BindMount node2(module, dir / "node2");
    why_not = !node1.why_not().empty() ? node1.why_not() : !node2.why_not().empty() ? node2.why_not() : WhyNoOtherHost();
    if (why_not.empty()) {
      testing::ExpectHeldUpNightTakenOver(module, dir / "node1", On("node2"), dir / "node2",
                                          "two mounts, two machines");
    }
  }
  here.join();
  if (!why_not.empty()) GTEST_SKIP() << "two mounts, two machines: " << why_not;
}

// A run killed on this machine is gone for the next start at once, also
// while its parent has not reaped it yet (a zombie).
TEST(OneRun, LockOfAKilledRunIsBroken) {
  for (const bool reaped : {true, false}) {
    const std::string name = reaped ? "killed and reaped" : "killed, a zombie";
    testing::TempDir dir;
    testing::MakeProcessNight(dir.path());
    const fs::path lock = LockOf(dir.path());
    StartedProcess killed(TALLYRN_BINARY, {}, dir.path());
    ASSERT_TRUE(NightUnderWay(killed, dir.path())) << name << "\n" << StoppedOutput(killed);
    killed.Kill();
    if (reaped) EXPECT_EQ(killed.Wait().exit_code, 128 + SIGKILL) << name;
    else ASSERT_TRUE(testing::AwaitProcessState(killed.pid(), 'Z')) << name;
    ASSERT_TRUE(fs::exists(lock)) << name << ": the killed run left no lock";
    const ProcessResult next = testing::RunProcess(TALLYRN_BINARY, {}, dir.path());
    EXPECT_EQ(next.exit_code, 0) << name << "\n" << next.out << next.err;
    const std::optional<testing::ParsedLine> broken = EventIn(next.out, "lock_broken");
    ASSERT_TRUE(broken.has_value()) << name << ": no lock_broken event in\n" << next.out;
    EXPECT_EQ(broken->Get("reason"), "process_gone") << name;
    EXPECT_EQ(broken->Get("holder"), std::to_string(killed.pid()) + "@" + ThisHost()) << name;
    if (!reaped) killed.Wait();
    ExpectSettledOnce(dir.path(), name);
  }
}

// A run stopped on its own machine (Ctrl-Z, SIGSTOP) still holds the
// module: a start is refused, naming it as stopped and saying what to do.
TEST(OneRun, StoppedRunIsNamedInTheRefusal) {
  testing::TempDir dir;
  testing::MakeProcessNight(dir.path());
  StartedProcess night(TALLYRN_BINARY, {}, dir.path());
  ASSERT_TRUE(NightUnderWay(night, dir.path())) << StoppedOutput(night);
  kill(night.pid(), SIGSTOP);
  ASSERT_TRUE(testing::AwaitProcessState(night.pid(), 'T'));
  const ProcessResult refused = testing::RunProcess(TALLYRN_BINARY, {}, dir.path());
  const ProcessResult inspected = testing::RunProcess(TALLYRN_INSPECT_BINARY, {}, dir.path());
  kill(night.pid(), SIGCONT);
  EXPECT_EQ(refused.exit_code, kExitRunning) << refused.out << refused.err;
  const std::optional<testing::ParsedLine> event = EventIn(refused.out, "refused");
  ASSERT_TRUE(event.has_value()) << refused.out;
  EXPECT_EQ(event->Get("reason"), "stopped");
  EXPECT_EQ(event->Get("holder_pid"), std::to_string(night.pid()));
  // The run and the inspector both name it as stopped, with its process,
  // since when, and what to do.
  const std::string pid = std::to_string(night.pid());
  const std::string holder = "(process " + pid + " on host " + ThisHost() + ", since ";
  EXPECT_NE(refused.err.find("is stopped " + holder), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("kill -CONT " + pid), std::string::npos) << refused.err;
  EXPECT_EQ(inspected.exit_code, 1) << inspected.out << inspected.err;
  EXPECT_NE(inspected.out.find("its run is stopped: a run started now is refused"), std::string::npos)
      << inspected.out;
  EXPECT_NE(inspected.out.find("is held by a run whose process is stopped " + holder), std::string::npos)
      << inspected.out;
  EXPECT_NE(inspected.out.find("kill -CONT " + pid + ", or end it with kill " + pid), std::string::npos)
      << inspected.out;
  const ProcessResult finished = night.Wait();
  EXPECT_EQ(finished.exit_code, 0) << finished.err;
  ExpectSettledOnce(dir.path(), "stopped, then let go on");
}

// `program` in PID (and time) namespaces of its own, with /proc mounted
// for them: a container that shares this machine's host name.
Starter InNamespaces(bool time_namespace) {
  std::vector<std::string> args = {"--pid", "--fork", "--mount-proc"};
  if (time_namespace) args.insert(args.end(), {"--time", "--boottime", "100000"});
  args.push_back(TALLYRN_BINARY);
  return Starter{ProgramOnPath("unshare"), args, ThisHost()};
}

// Why runs cannot be given namespaces of their own here; empty when they can.
std::string WhyNoNamespaces(bool time_namespace) {
  Starter probe = InNamespaces(time_namespace);
  if (probe.program.empty()) return "no unshare on the PATH (Debian: util-linux)";
  probe.args.back() = "/bin/true";
  const ProcessResult result = testing::RunProcess(probe.program, probe.args, "/");
  if (result.exit_code != 0) return "PID or time namespaces cannot be made here (root is needed): " + result.err;
  return "";
}

// A night and a second start in other PID namespaces of this machine, or a
// time namespace whose boot clock runs ahead: the start cannot see the
// night's process, so the lock's refreshes tell it that the night is alive.
TEST(OneRun, RunsInOtherNamespacesShareOneNight) {
  struct Case {
    const char* name;
    bool night_contained;
    bool start_contained;
    bool time_namespace;
  };
  const Case cases[] = {
      {"night on the machine, start in a container", false, true, false},
      {"night in a container, start on the machine", true, false, false},
      {"night and start in containers of their own", true, true, false},
      {"night in a container with its own boot clock", true, false, true},
  };
  for (const Case& c : cases) {
    if (const std::string why = WhyNoNamespaces(c.time_namespace); !why.empty()) GTEST_SKIP() << why;
    testing::TempDir dir;
    // With its own boot clock the night is judged by the start's watch.
    testing::MakeProcessNight(dir.path(),
                              c.time_namespace ? testing::kLongProcessNightShops : testing::kProcessNightShops);
    const Starter night_starter = c.night_contained ? InNamespaces(c.time_namespace) : On("");
    StartedProcess night = Start(night_starter, dir.path());
    ASSERT_TRUE(NightUnderWay(night, dir.path())) << c.name << "\n" << StoppedOutput(night);
    const ProcessResult refused = Start(c.start_contained ? InNamespaces(false) : On(""), dir.path()).Wait();
    EXPECT_TRUE(night.Running()) << c.name << ": the second start waited for the night to end";
    // The first process of a new PID namespace is its number 1.
    ExpectRefused(refused, c.night_contained ? 1 : night.pid(), ThisHost(), c.name);
    const ProcessResult finished = night.Wait();
    EXPECT_EQ(finished.exit_code, 0) << c.name << "\n" << finished.err;
    ExpectSettledOnce(dir.path(), c.name);
  }
}

}  // namespace
}  // namespace tallyrn
