#include "support/process.h"

#include <chrono>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/module.h"

extern char** environ;

namespace tallyrn::testing {

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& dir,
                         const std::map<std::string, std::string>& env, int kill_after_ms) {
  TempDir capture;
  const std::string out_path = (capture / "out").string();
  const std::string err_path = (capture / "err").string();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  ProcessResult result;
  int status = 0;
  bool reaped = false;
  if (kill_after_ms >= 0) {
    // A deadline on the monotonic clock: counted sleeps run long on a busy
    // machine and would put the kill after the point asked for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kill_after_ms);
    while (!(reaped = waitpid(pid, &status, WNOHANG) == pid)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid, SIGKILL);
        break;
      }
      usleep(1000);
    }
  }
  if (!reaped) waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = ReadBytes(out_path);
  result.err = ReadBytes(err_path);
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
  return screen + out.substr(start);
}

}  // namespace tallyrn::testing
