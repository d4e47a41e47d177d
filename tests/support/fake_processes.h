#pragma once

#include <set>

#include "platform/processes.h"

namespace tallyrn::testing {

// The processes of a test: each in-process run is a process of its own, so
// that a run the test "killed" is gone for the next, and a test names the
// other runs that are still running.
class FakeProcesses : public Processes {
 public:
  ProcessId self{"testhost", "test-boot", 1000, 1};
  std::set<int64_t> running;  // pids of other runs still under way

  // A new process for the next run.
  void NextRun() { ++self.pid; }

  ProcessId Self() override { return self; }
  bool Running(const ProcessId& id) override { return id == self || running.count(id.pid) != 0; }
};

}  // namespace tallyrn::testing
