// The built program on a module directory that two nodes share over a
// network file system, each through a mount of its own: sshfs (with its
// directory cache off) and SMB (smbd, mounted with smbnetfs), both served
// from this machine over the loopback. What another node does through its
// mount is seen by the run: its spelling of a mail file, a lock it holds
// (until it lets it go, or until the stale rule breaks it), a night it
// stopped; and a night that creates the debt ledger finishes there, although
// neither share gives a file a second name.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "economy/records.h"
#include "run/run_lock.h"
#include "support/harness.h"
#include "support/nodes.h"
#include "support/process.h"
#include "support/process_night.h"
#include "support/shares.h"
#include "support/statements.h"

namespace tallyrn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::EventsIn;
using testing::NetworkShare;
using testing::ProcessResult;
using testing::ReadBytes;
using testing::StartedProcess;
using testing::WriteBytes;

// Far beyond anything the runs take, however loaded the machine: only a
// hung run reaches it.
constexpr auto kPatience = std::chrono::seconds(120);
// How long the other node holds the host file's lock: well within the
// stale time (55 ticks, 3 s), which the run's wait cannot have reached
// since it began after the lock was made.
constexpr auto kHeld = std::chrono::milliseconds(1500);

std::string KindName(NetworkShare::Kind kind) { return kind == NetworkShare::Kind::kSshfs ? "sshfs" : "smb"; }

class Shares : public ::testing::TestWithParam<NetworkShare::Kind> {};

// The shares' files as the module's directory on each node.
struct SharedModule {
  fs::path here;   // on this machine's own file system
  fs::path node1;  // through node 1's mount
  fs::path node2;  // through node 2's mount
};

SharedModule MakeSharedNight(const NetworkShare& share, const std::string& name,
                             int shops = testing::kProcessNightShops) {
  SharedModule module{share.root() / name, share.node(1) / name, share.node(2) / name};
  testing::MakeProcessNight(module.here, shops);
  return module;
}

// Waits until `done` holds or `run` ends; false when `done` never held.
template <typename Done>
bool AwaitWhileRunning(StartedProcess& run, Done done) {
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline && run.Running()) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

void ExpectNoLockFilesLeft(const fs::path& dir) {
  for (const char* sub : {"DATA", "HOST"}) {
    for (const fs::directory_entry& entry : fs::directory_iterator(dir / sub)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.size() > 4 && (name.back() == 'X' || name.back() == 'x') && name[name.size() - 4] == '.')
          << "left behind: " << entry.path();
      EXPECT_EQ(name.find("TALLYRN.RUN"), std::string::npos) << "left behind: " << entry.path();
      EXPECT_EQ(name.find("$$SHOP$$"), std::string::npos) << "left behind: " << entry.path();
    }
  }
}

// Another node's mail spelling and locks are seen by a night on the first.
void OtherNodesMailAndLocksAreSeen(const NetworkShare& share, const std::string& name) {
  const SharedModule module = MakeSharedNight(share, "other_node");
  // Through node 2: a mail file of its own spelling for the second owner,
  // the host file's lock in its spelling (let go after a while) and the
  // ledger's lock in its spelling (never let go: a program that stopped).
  WriteBytes(module.node2 / "HOST" / "mail1.dat", "node two's mail\r\n");
  WriteBytes(module.node2 / "HOST" / "player.dax", "");
  WriteBytes(module.node2 / "DATA" / "minus.dax", "");
  const std::string host_before = ReadBytes(module.here / "HOST" / "player.dat");

  StartedProcess night(TALLYRN_BINARY, {}, module.node1);
  std::this_thread::sleep_for(kHeld);
  EXPECT_TRUE(night.Running()) << "the night ended while the host file's lock was held";
  EXPECT_EQ(ReadBytes(module.here / "HOST" / "player.dat"), host_before)
      << "the host file changed under the other node's lock";
  fs::remove(module.node2 / "HOST" / "player.dax");
  const ProcessResult finished = night.Wait();
  ASSERT_EQ(finished.exit_code, 0) << finished.out << finished.err;

  // The held lock was waited for, the abandoned one broken as stale.
  const std::vector<testing::ParsedLine> broken = EventsIn(finished.out, "lock_broken");
  ASSERT_EQ(broken.size(), 1u) << finished.out;
  EXPECT_EQ(fs::path(broken[0].Get("name").value_or("")).filename(), "minus.dax") << finished.out;
  ExpectNoLockFilesLeft(module.here);

  // The statement went to node 2's spelling of the mail file, after its mail.
  EXPECT_FALSE(fs::exists(module.here / "HOST" / "Mail1.DAT")) << "a second spelling of the mail file was made";
  const std::string mail = ReadBytes(module.here / "HOST" / "mail1.dat");
  EXPECT_EQ(mail.rfind("node two's mail\r\n", 0), 0u) << mail;
  EXPECT_EQ(testing::Count(mail, "Good luck tommorow.."), 1u) << mail;
  // The ledger was made by the night (its first debts), whole.
  ASSERT_TRUE(fs::exists(module.here / "DATA" / "Minus.DAT"));
  EXPECT_EQ(fs::file_size(module.here / "DATA" / "Minus.DAT") % DebtRecord::kSize, 0u);
  fs::rename(module.here / "HOST" / "mail1.dat", module.here / "HOST" / "Mail1.DAT");
  testing::ExpectProcessNightSettledOnce(module.here, name);
}

// A night stopped on the first node is finished by a start on the second.
void NightStoppedOnOneNodeIsFinishedOnTheOther(const NetworkShare& share, const std::string& name) {
  const SharedModule module = MakeSharedNight(share, "resumed");
  const std::string roster_before = ReadBytes(module.here / "DATA" / "PLAYER.DAT");

  StartedProcess night(TALLYRN_BINARY, {}, module.node1);
  // Stopped (SIGTERM) once its first shop is written back.
  ASSERT_TRUE(AwaitWhileRunning(night, [&] {
    return ReadBytes(module.here / "DATA" / "PLAYER.DAT").compare(0, ShopPlayerRec::kSize, roster_before, 0,
                                                                  ShopPlayerRec::kSize) != 0;
  })) << "the night never settled its first shop";
  kill(night.pid(), SIGTERM);
  const ProcessResult stopped = night.Wait();
  ASSERT_EQ(stopped.exit_code, 255) << stopped.out << stopped.err;

  // Node 2 is another machine where one can be played here.
  const testing::Starter other = testing::On(testing::WhyNoOtherHost().empty() ? "node2" : "");
  const ProcessResult resumed = StartedProcess(other.program, other.args, module.node2).Wait();
  ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
  const std::vector<testing::ParsedLine> nights = EventsIn(resumed.out, "night");
  ASSERT_EQ(nights.size(), 1u) << resumed.out;
  EXPECT_EQ(nights[0].Get("mode"), "resume") << resumed.out;
  ExpectNoLockFilesLeft(module.here);
  testing::ExpectProcessNightSettledOnce(module.here, name);
}

// Two nodes that start the night at the same moment, again and again: one
// runs it and the other is refused (or finds it run), however exclusive
// the share's create is between its clients.
void StartsTogetherOnTwoNodesRunOneNight(const NetworkShare& share, const std::string& name) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const std::string label = name + ", starts together " + std::to_string(round + 1);
    const SharedModule module = MakeSharedNight(share, "together" + std::to_string(round));
    testing::StartGate gate;
    StartedProcess first(TALLYRN_BINARY, {}, module.node1, {}, &gate);
    StartedProcess second(TALLYRN_BINARY, {}, module.node2, {}, &gate);
    gate.Open();
    const ProcessResult one = first.Wait();
    const ProcessResult other = second.Wait();
    EXPECT_TRUE((one.exit_code == 0) != (other.exit_code == 0))
        << label << ": exits " << one.exit_code << " and " << other.exit_code << "\n" << one.err << other.err;
    for (const ProcessResult* run : {&one, &other}) {
      EXPECT_TRUE(run->exit_code == 0 || run->exit_code == kExitRunning || run->exit_code == 2)
          << label << ": exit " << run->exit_code << "\n" << run->err;
    }
    testing::ExpectProcessNightSettledOnce(module.here, label);
  }
}

// A night on the first node held up past its lock's breaking age is taken
// over by a start on the second, which watches the lock (where another
// machine can be played here); the first, let go on, stops before its next
// change.
void HeldUpNodeIsTakenOver(const NetworkShare& share, const std::string& name) {
  const SharedModule module = MakeSharedNight(share, "held_up", testing::kLongProcessNightShops);
  const testing::Starter other = testing::On(testing::WhyNoOtherHost().empty() ? "node2" : "");
  testing::ExpectHeldUpNightTakenOver(module.here, module.node1, other, module.node2, name + ", a held-up node");
  ExpectNoLockFilesLeft(module.here);
}

// One test for each kind of share, so that test runners that run tests side by
// side never start two SMB servers, which would want the one port.
TEST_P(Shares, OtherNodesShareTheNight) {
  const NetworkShare share(GetParam());
  if (!share.why_not().empty()) GTEST_SKIP() << share.why_not();
  const std::string name = KindName(GetParam());
  {
    SCOPED_TRACE("the other node's mail and locks");
    OtherNodesMailAndLocksAreSeen(share, name);
  }
  {
    SCOPED_TRACE("a night stopped on one node");
    NightStoppedOnOneNodeIsFinishedOnTheOther(share, name);
  }
  if (GetParam() == NetworkShare::Kind::kSmb) {
    // The held-up node waits the breaking age out while the starts race.
    std::thread held_up([&] { HeldUpNodeIsTakenOver(share, name); });
    {
      SCOPED_TRACE("starts together on two nodes");
      StartsTogetherOnTwoNodesRunOneNight(share, name);
    }
    held_up.join();
  }
}

INSTANTIATE_TEST_SUITE_P(Served, Shares, ::testing::Values(NetworkShare::Kind::kSshfs, NetworkShare::Kind::kSmb),
                         [](const ::testing::TestParamInfo<NetworkShare::Kind>& info) { return KindName(info.param); });

}  // namespace
}  // namespace tallyrn
