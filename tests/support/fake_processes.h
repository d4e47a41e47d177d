#pragma once

#include <set>
#include <string>

#include "platform/processes.h"

namespace tallyrn::testing {

// The processes of a test: each in-process run is a process of its own, so
// that a run the test "killed" is gone for the next, and a test names the
// other runs that are still running or stopped. The runs of this machine
// that it can see share its boot and namespaces (Here).
class FakeProcesses : public Processes {
 public:
  ProcessId self = Here(1000, 1);
  std::set<int64_t> running;  // pids of other runs still under way
  std::set<int64_t> stopped;  // pids of other runs stopped (Ctrl-Z)
  int tokens = 0;

  // A process of the test's machine, boot and namespaces.
  static ProcessId Here(int64_t pid, uint64_t start) { return ProcessId{"testhost", "test-boot", pid, start, 7, 8, "test-machine"}; }

  // A new process for the next run.
  void NextRun() { ++self.pid; }

  ProcessId Self() override { return self; }
  bool CanSee(const ProcessId& id) override {
    return id.host == self.host && id.boot == self.boot && id.pid_ns == self.pid_ns && id.time_ns == self.time_ns &&
           id.pid_ns != 0 && id.start != 0;
  }
  ProcessState Look(const ProcessId& id) override {
    if (!CanSee(id)) return {};
    if (id == self || running.count(id.pid) != 0) return {ProcessLook::kRunning, 'S'};
    return stopped.count(id.pid) != 0 ? ProcessState{ProcessLook::kStopped, 'T'} : ProcessState{ProcessLook::kGone};
  }
  std::string UniqueToken() override { return "test-token-" + std::to_string(self.pid) + "-" + std::to_string(++tokens); }
};

}  // namespace tallyrn::testing
