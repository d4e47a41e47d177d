#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tallyrn::testing {

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` in `dir`, with the environment of this process
// plus `env`, standard input from /dev/null, and waits for it.
// With `kill_after_ms` of 0 or more, the program is killed (SIGKILL) once
// it has run that long, if it has not ended by then.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& dir,
                         const std::map<std::string, std::string>& env = {}, int kill_after_ms = -1);

class TempDir;

// Holds back the programs started with it until Open(), so that they begin
// together rather than a fork apart. Opened when it goes, at the latest.
class StartGate {
 public:
  StartGate();
  ~StartGate();
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  void Open();

 private:
  friend class StartedProcess;
  int hold_ = -1;     // what a held program reads until the gate opens
  int release_ = -1;  // closed to open it
};

// A program started as RunProcess runs it, without waiting for it. One
// that is never waited for is killed (SIGKILL) and reaped when the object
// goes.
class StartedProcess {
 public:
  StartedProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::filesystem::path& dir, const std::map<std::string, std::string>& env = {},
                 const StartGate* gate = nullptr);
  ~StartedProcess();
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it has not ended yet.
  bool Running();
  void Kill();
  // Waits for it to end; its exit code and what it wrote.
  ProcessResult Wait();

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::unique_ptr<TempDir> capture_;
};

// The state letter of process `pid` in /proc ('T' stopped, 'Z' a zombie),
// or 0 once it is gone.
char ProcessStateOf(pid_t pid);
// Waits (two minutes at most) until process `pid` is in state `state`;
// false when it never was.
bool AwaitProcessState(pid_t pid, char state);

// A program's standard output without the run record's lines, which come
// ahead of the screen when standard output is no terminal.
std::string WithoutRecord(const std::string& out);

}  // namespace tallyrn::testing
