// What this machine tells of processes through /proc: this process, one
// that ended, one stopped, a zombie; and /proc that cannot be read, which
// makes a process unknown, never gone, and never stops the run.

#include "platform/processes.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/file_system.h"
#include "support/faulty_file_system.h"
#include "support/module.h"

namespace tallyrn {
namespace {

// A child process that waits to be killed.
pid_t StartChild() {
  // The child never returns from here, so it can't run the rest of the test in a second copy; the
  // loop resumes the wait if a signal makes pause() return. It doesn't end by itself: the caller
  // has to kill it and reap it with waitpid. A failed fork gives -1, which callers catch by
  // asserting a positive number.
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

// Waits until `id` stands as `look`, or the patience of a loaded machine
// has run out.
void WaitForState(RealProcesses& processes, const ProcessId& id, ProcessLook look) {
  // Running out of time is not reported, so callers look again afterwards and check the state
  // themselves.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (processes.Look(id).look != look && std::chrono::steady_clock::now() < deadline) usleep(1000);
}

TEST(RealProcesses, TellsRunningStoppedZombieAndGone) {
  RealFileSystem fs;
  RealProcesses processes(fs);
  const ProcessId self = processes.Self();
  EXPECT_EQ(self.pid, getpid());
  EXPECT_NE(self.start, 0u);
  EXPECT_NE(self.pid_ns, 0u);
  EXPECT_FALSE(self.boot.empty());
  ASSERT_TRUE(processes.CanSee(self)) << "this process's /proc is not its namespace's";
  EXPECT_EQ(processes.Look(self).look, ProcessLook::kRunning);

  const pid_t child = StartChild();
  ASSERT_GT(child, 0);
  // The child shares this process's boot and PID namespace, so only the number and the start time
  // need replacing.
  ProcessId id = self;
  id.pid = child;
  id.start = StartTimeFromStat(testing::ReadBytes("/proc/" + std::to_string(child) + "/stat"));
  EXPECT_EQ(processes.Look(id).look, ProcessLook::kRunning);
  ProcessId later = id;
  // The number alone doesn't identify a process: with a start time one higher, the same live child
  // no longer matches.
  later.start += 1;
  EXPECT_EQ(processes.Look(later).look, ProcessLook::kGone) << "a later process under the same number";
  kill(child, SIGSTOP);
  WaitForState(processes, id, ProcessLook::kStopped);
  EXPECT_EQ(processes.Look(id).look, ProcessLook::kStopped);
  EXPECT_EQ(processes.Look(id).letter, 'T');
  kill(child, SIGKILL);
  // Nothing has reaped the child yet, so its number is still taken and this wait ends on the
  // zombie; only the waitpid below frees the number.
  WaitForState(processes, id, ProcessLook::kGone);
  EXPECT_EQ(processes.Look(id).look, ProcessLook::kGone) << "a zombie";
  waitpid(child, nullptr, 0);
  EXPECT_EQ(processes.Look(id).look, ProcessLook::kGone) << "reaped";

  // The child is reaped by now, so kUnknown rather than kGone shows that the namespace counts
  // before the missing process does.
  ProcessId elsewhere = id;
  elsewhere.pid_ns += 1;
  EXPECT_FALSE(processes.CanSee(elsewhere));
  EXPECT_EQ(processes.Look(elsewhere).look, ProcessLook::kUnknown) << "another PID namespace";
}

TEST(RealProcesses, UnreadableProcMakesAProcessUnknownNeverGone) {
  RealFileSystem real;
  const pid_t child = StartChild();
  ASSERT_GT(child, 0);
  // The identity is taken over the real file system, so that it is complete before any call is
  // made to fail.
  ProcessId live = RealProcesses(real).Self();
  live.pid = child;
  live.start = StartTimeFromStat(testing::ReadBytes("/proc/" + std::to_string(child) + "/stat"));
  // Kept in a named string because the cases hold pointers into it.
  const std::string child_stat = "/proc/" + std::to_string(child) + "/stat";
  struct Case {
    testing::FsCall call;
    const char* path_suffix;
  };
  const Case cases[] = {
      {testing::FsCall::kOpen, "/boot_id"},     {testing::FsCall::kRead, "/boot_id"},
      {testing::FsCall::kOpen, "/self/stat"},   {testing::FsCall::kRead, "/self/stat"},
      {testing::FsCall::kStat, "/ns/pid"},      {testing::FsCall::kStat, "/ns/time"},
      {testing::FsCall::kOpen, "/machine-id"},  {testing::FsCall::kOpen, "/uuid"},
      {testing::FsCall::kOpen, child_stat.c_str()}, {testing::FsCall::kRead, child_stat.c_str()},
  };
  for (const Case& c : cases) {
    for (const int err : {EIO, EACCES, EPERM}) {
      const std::string name = std::string(c.path_suffix) + " failing with " + std::to_string(err);
      // Built anew for each of the 30 pairs of case and error, so nothing read before one failure
      // can hide the next.
      testing::FaultyFileSystem fs(real);
      fs.FailOn(c.call, c.path_suffix, err);
      RealProcesses processes(fs);
      // Some of these failures may leave the child's state readable, so kRunning passes as well as
      // kUnknown.
      EXPECT_NO_THROW({
        processes.Self();
        processes.UniqueToken();
        EXPECT_NE(processes.Look(live).look, ProcessLook::kGone) << name;
      }) << name;
    }
  }
  // The child has to live until the loop ends, or kGone would be a true answer.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace tallyrn
