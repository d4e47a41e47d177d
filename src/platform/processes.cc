#include "platform/processes.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace tallyrn {
namespace {

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.substr(0, 4096);
}

uint64_t StartTimeOf(int64_t pid) { return StartTimeFromStat(ReadSmallFile("/proc/" + std::to_string(pid) + "/stat")); }

}  // namespace

uint64_t StartTimeFromStat(const std::string& stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // The fields after the name begin with the state (field 3); the start
  // time is field 22.
  std::istringstream fields(stat.substr(close + 1));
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

ProcessId RealProcesses::Self() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string boot = ReadSmallFile("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && (boot.back() == '\n' || boot.back() == '\r')) boot.pop_back();
  const int64_t pid = getpid();
  return ProcessId{host, boot, pid, StartTimeOf(pid)};
}

bool RealProcesses::Running(const ProcessId& id) {
  // A number no process has, or one that a later process took.
  const uint64_t start = StartTimeOf(id.pid);
  return start != 0 && start == id.start;
}

}  // namespace tallyrn
