#pragma once

#include <cstdint>
#include <string>

namespace tallyrn {

class FileSystem;

// A process as another program can tell it apart from every other: its
// machine (host name and the boot it runs in), the namespaces its number
// and its start time are given in, and, there, its number and the time it
// started, so that a number the system has given to a later process is not
// taken for it.
struct ProcessId {
  std::string host;
  std::string boot;       // the kernel's boot id; empty where it cannot be read
  int64_t pid = 0;
  uint64_t start = 0;     // when it started, in clock ticks since the boot; 0 unknown
  uint64_t pid_ns = 0;    // the inode of its PID namespace; 0 unknown
  uint64_t time_ns = 0;   // the inode of its time namespace; 0 unknown (or none)
  std::string machine{};  // the machine's id (/etc/machine-id), the same in every boot; empty unknown
  friend bool operator==(const ProcessId&, const ProcessId&) = default;
};

// What this machine tells of a process.
enum class ProcessLook {
  kRunning,
  kStopped,  // alive, but stopped by a signal or a tracer (Ctrl-Z, SIGSTOP)
  kGone,     // no such process, a later process under its number, or a zombie
  kUnknown,  // it cannot be told from here (hidden, or /proc unreadable)
};

// A process as Look found it: how it stands, and its state letter as /proc
// gives it ('R', 'S', 'T', 'Z'), 0 where none was read.
struct ProcessState {
  ProcessLook look = ProcessLook::kUnknown;
  char letter = 0;
};

// The processes of this machine.
class Processes {
 public:
  virtual ~Processes() = default;
  // This process.
  virtual ProcessId Self() = 0;
  // Whether this process can tell of `id` from here: the same boot of the
  // same machine, the same PID and time namespaces, and a /proc that shows
  // this PID namespace.
  virtual bool CanSee(const ProcessId& id) = 0;
  // How `id` stands; kUnknown unless CanSee(id).
  virtual ProcessState Look(const ProcessId& id) = 0;
  // A text no other process on any machine is given: the kernel's random
  // UUID, or "" where it cannot be read.
  virtual std::string UniqueToken() = 0;
};

// The processes of this machine as /proc shows them, read through `fs` so
// that each read is checked like any file call: a read that fails makes a
// process unknown, never an error.
class RealProcesses : public Processes {
 public:
  explicit RealProcesses(FileSystem& fs) : fs_(fs) {}
  ProcessId Self() override;
  bool CanSee(const ProcessId& id) override;
  ProcessState Look(const ProcessId& id) override;
  std::string UniqueToken() override;

 private:
  // The first 4096 bytes of a /proc file, or "" when it cannot be read.
  std::string ReadSmall(const std::string& path);
  // The inode of a namespace link of this process (0: unknown).
  uint64_t NamespaceOf(const std::string& link);
  // Whether /proc is mounted for the PID namespace of this process, `self`.
  bool ProcShowsOwnNamespace(const ProcessId& self);

  FileSystem& fs_;
  bool self_known_ = false;
  ProcessId self_;
  bool proc_own_ = false;
};

// The start time (field 22) from the text of /proc/PID/stat, or 0 when the
// text is not in that form. The command name in parentheses may hold any
// byte, ")" and blanks included.
uint64_t StartTimeFromStat(const std::string& stat);
// The state letter (field 3) from the same text, or 0.
char StateFromStat(const std::string& stat);

}  // namespace tallyrn
