#pragma once

#include <cstdint>
#include <string>

namespace tallyrn {

// A process as another program can tell it apart from every other: its
// machine (host name and the boot it runs in) and, on that machine, its
// number and the time it started, so that a number the system has given
// to a later process is not taken for it.
struct ProcessId {
  std::string host;
  std::string boot;      // the kernel's boot id; empty where it cannot be read
  int64_t pid = 0;
  uint64_t start = 0;    // when it started, in clock ticks since the boot
  friend bool operator==(const ProcessId&, const ProcessId&) = default;
};

// The processes of this machine.
class Processes {
 public:
  virtual ~Processes() = default;
  // This process.
  virtual ProcessId Self() = 0;
  // Whether `id`, a process of this machine and boot, is still running.
  virtual bool Running(const ProcessId& id) = 0;
};

class RealProcesses : public Processes {
 public:
  ProcessId Self() override;
  bool Running(const ProcessId& id) override;
};

// The start time (field 22) from the text of /proc/PID/stat, or 0 when the
// text is not in that form. The command name in parentheses may hold any
// byte, ")" and blanks included.
uint64_t StartTimeFromStat(const std::string& stat);

}  // namespace tallyrn
