#include "platform/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "platform/file_system.h"

namespace tallyrn {
namespace {

// The fields of /proc/PID/stat after the command name, from the state
// (field 3) on; empty when the text is not in that form.
std::string FieldsAfterName(const std::string& stat) {
  const size_t close = stat.rfind(')');
  return close == std::string::npos ? std::string() : stat.substr(close + 1);
}

std::string StatPathOf(int64_t pid) { return "/proc/" + std::to_string(pid) + "/stat"; }

}  // namespace

uint64_t StartTimeFromStat(const std::string& stat) {
  std::istringstream fields(FieldsAfterName(stat));
  std::string field;
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field)) return 0;
  }
  uint64_t start = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return 0;
    start = start * 10 + static_cast<uint64_t>(c - '0');
  }
  return start;
}

char StateFromStat(const std::string& stat) {
  std::istringstream fields(FieldsAfterName(stat));
  std::string state;
  if (!(fields >> state) || state.size() != 1) return 0;
  return state[0];
}

std::string RealProcesses::ReadSmall(const std::string& path) {
  const int fd = fs_.Open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return "";
  std::string text(4096, '\0');
  const ssize_t got = fs_.ReadAt(fd, text.data(), text.size(), 0);
  // A failed close of a file only read loses nothing.
  fs_.Close(fd);
  text.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return text;
}

uint64_t RealProcesses::NamespaceOf(const std::string& link) {
  struct stat st {};
  return fs_.StatPath(link, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

bool RealProcesses::ProcShowsOwnNamespace(const ProcessId& self) {
  // /proc/self is this process wherever /proc was mounted; /proc/PID, with
  // the number this process has in its own namespace, is this process only
  // where /proc was mounted for that namespace.
  const std::string own = "/proc/" + std::to_string(self.pid);
  return self.pid_ns != 0 && NamespaceOf(own + "/ns/pid") == self.pid_ns &&
         StartTimeFromStat(ReadSmall(own + "/stat")) == self.start;
}

ProcessId RealProcesses::Self() {
  if (self_known_) return self_;
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string boot = ReadSmall("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && (boot.back() == '\n' || boot.back() == '\r')) boot.pop_back();
  std::string machine = ReadSmall("/etc/machine-id");
  while (!machine.empty() && (machine.back() == '\n' || machine.back() == '\r')) machine.pop_back();
  self_ = ProcessId{host, boot, getpid(), StartTimeFromStat(ReadSmall("/proc/self/stat")),
                    NamespaceOf("/proc/self/ns/pid"), NamespaceOf("/proc/self/ns/time"), machine};
  proc_own_ = ProcShowsOwnNamespace(self_);
  self_known_ = true;
  return self_;
}

bool RealProcesses::CanSee(const ProcessId& id) {
  const ProcessId self = Self();
  return proc_own_ && !self.boot.empty() && id.boot == self.boot && id.host == self.host && id.pid_ns != 0 &&
         id.pid_ns == self.pid_ns && id.time_ns == self.time_ns && id.start != 0 && id.pid > 0;
}

ProcessState RealProcesses::Look(const ProcessId& id) {
  if (!CanSee(id)) return {};
  const std::string stat = ReadSmall(StatPathOf(id.pid));
  if (stat.empty()) {
    // No such entry: no such process, or one that /proc hides from this
    // user (hidepid); the signal that is never sent tells them apart.
    if (kill(static_cast<pid_t>(id.pid), 0) != 0 && errno == ESRCH) return {ProcessLook::kGone};
    return {};
  }
  const char letter = StateFromStat(stat);
  const uint64_t start = StartTimeFromStat(stat);
  if (start == 0 || letter == 0) return {};
  if (start != id.start || letter == 'Z' || letter == 'X') return {ProcessLook::kGone, letter};
  return {letter == 'T' || letter == 't' ? ProcessLook::kStopped : ProcessLook::kRunning, letter};
}

std::string RealProcesses::UniqueToken() {
  std::string uuid = ReadSmall("/proc/sys/kernel/random/uuid");
  while (!uuid.empty() && (uuid.back() == '\n' || uuid.back() == '\r')) uuid.pop_back();
  return uuid;
}

}  // namespace tallyrn
