/*
 * Starts programs as child processes, captures what they write and reports how they ended.
 * RunProcess() and StartedProcess share Spawn(), which sends output to files in a temporary
 * directory; these are read back only after the child has been reaped. A StartGate is a pipe that
 * nothing is written to: held children block reading it, and closing its write end releases them
 * together. The /proc helpers watch a process from outside without reaping it.
 */
#include "support/process.h"

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/module.h"

extern char** environ;

namespace tallyrn::testing {

namespace {

// Forks the child that runs `program`. With `hold` open, the child reads it
// until its end (once every copy of `release` is closed) before it starts
// the program.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const std::filesystem::path& dir,
            const std::map<std::string, std::string>& env, const std::string& out_path,
            const std::string& err_path, int hold, int release) {
  pid_t pid = fork();
  if (pid == 0) {
    if (hold >= 0) {
      // The child's own copy of the write end would keep the pipe from ever reaching its end, and
      // the read below would block for good.
      close(release);
      char byte;
      for (ssize_t got; (got = read(hold, &byte, 1)) != 0;) {
        if (got < 0 && errno != EINTR) _exit(126);
      }
    }
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // This comes before execv, so a relative `program` is looked up from `dir`, not from the
    // test's directory.
    if (chdir(dir.c_str()) != 0) _exit(126);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv failed. _exit leaves out the exit handlers and buffered output that
    // the child copied from the test process.
    _exit(127);
  }
  return pid;
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& dir,
                         const std::map<std::string, std::string>& env, int kill_after_ms) {
  TempDir capture;
  const std::string out_path = (capture / "out").string();
  const std::string err_path = (capture / "err").string();
  const pid_t pid = Spawn(program, args, dir, env, out_path, err_path, -1, -1);
  ProcessResult result;
  int status = 0;
  bool reaped = false;
  if (kill_after_ms >= 0) {
    // A deadline on the monotonic clock: counted sleeps run long on a busy
    // machine and would put the kill after the point asked for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kill_after_ms);
    // waitpid gives 0 while the child runs, so it is looked at before the deadline is: even with
    // `kill_after_ms` 0, a child that has already ended keeps its own exit code.
    while (!(reaped = waitpid(pid, &status, WNOHANG) == pid)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid, SIGKILL);
        break;
      }
      usleep(1000);
    }
  }
  if (!reaped) waitpid(pid, &status, 0);
  // A death by signal is told as a shell tells it: SIGKILL, signal 9, gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadBytes(out_path);
  result.err = ReadBytes(err_path);
  return result;
}

StartGate::StartGate() {
  int fds[2];
  // Closed on exec: only a held child keeps its end, and only until it starts.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  hold_ = fds[0];
  release_ = fds[1];
}

StartGate::~StartGate() {
  Open();
  close(hold_);
}

void StartGate::Open() {
  // The -1 set below makes a second call, such as the destructor's, do nothing. `hold_` stays
  // open, so a program started after this reads the pipe's end at once and is not held.
  if (release_ >= 0) close(release_);
  release_ = -1;
}

StartedProcess::StartedProcess(const std::string& program, const std::vector<std::string>& args,
                               const std::filesystem::path& dir, const std::map<std::string, std::string>& env,
                               const StartGate* gate)
    : capture_(std::make_unique<TempDir>()) {
  pid_ = Spawn(program, args, dir, env, (*capture_ / "out").string(), (*capture_ / "err").string(),
               gate != nullptr ? gate->hold_ : -1, gate != nullptr ? gate->release_ : -1);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

// Waiting here also keeps the capture directory, a member destroyed after this body, in place
// until the child has ended.
StartedProcess::~StartedProcess() {
  if (reaped_) return;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
}

bool StartedProcess::Running() {
  // A look that finds the child ended also reaps it, so the status must stay in `status_` for a
  // later Wait().
  if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

void StartedProcess::Kill() {
  // Once reaped, the pid may belong to another process and must not be signalled. The kill itself
  // does not reap: Wait() or the destructor still has to.
  if (!reaped_) kill(pid_, SIGKILL);
}

ProcessResult StartedProcess::Wait() {
  // Skipped when Running() has already reaped the child; a second waitpid would fail. Wait() can
  // thus be called again for the same result.
  while (!reaped_) {
    if (waitpid(pid_, &status_, 0) == pid_) reaped_ = true;
    else if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  ProcessResult result;
  result.exit_code = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  result.out = ReadBytes(*capture_ / "out");
  result.err = ReadBytes(*capture_ / "err");
  return result;
}

std::string WithoutRecord(const std::string& out) {
  std::string screen;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end + 1 - start);
    // "2026-12-22T04:00:01+01:00 tallyrn: ..."
    if (line.size() < 36 || line.compare(25, 10, " tallyrn: ") != 0) screen += line;
  }
  // What follows the last newline is kept unchecked.
  return screen + out.substr(start);
}

char ProcessStateOf(pid_t pid) {
  const std::string stat = ReadBytes("/proc/" + std::to_string(pid) + "/stat");
  // The program's name stands in parentheses and may itself hold ')' or spaces, so the last ')' is
  // the one to find: in "42 (a) b) T 1" the state is two characters after it.
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

bool AwaitProcessState(pid_t pid, char state) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // The state is sampled every 5 ms, so one that passes more quickly can be missed; wait for one
  // that lasts, such as 'T'.
  while (ProcessStateOf(pid) != state) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tallyrn::testing
