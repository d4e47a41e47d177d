/*
 * Finds programs, starts them under another host name and picks events out of what they print. A
 * starter for another host wraps the program in unshare and a shell, which needs rights that not
 * every machine grants, so tests ask for the reason against it first and skip or go on by the
 * answer. Events come from the output line by line, through the record parser.
 */
#include "support/nodes.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/process.h"

namespace tallyrn::testing {

std::string ProgramOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  // sshd and smbd live in sbin, which a user's PATH may leave out.
  std::string dirs = std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, colon - start)) / program;
    // An empty entry is passed over: in "/a::/b" the second search starts at 3 and finds its colon
    // there.
    if (colon > start && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = colon + 1;
  }
  return "";
}

std::string ThisHost() {
  // The zeroed buffer and the byte held back keep the name terminated even when it is cut short.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  return host;
}

Starter OnHost(const std::string& host, const std::string& program) {
  if (host.empty()) return Starter{program, {}, ThisHost()};
  // The shell takes the words after its script as $0, the host name, and $1, the program. Because
  // of exec the program replaces the shell and keeps the process id, so a signal sent to the
  // started process reaches the program itself.
  return Starter{ProgramOnPath("unshare"), {"--uts", "sh", "-c", "hostname \"$0\" && exec \"$1\"", host, program},
                 host};
}

std::string WhyNoOtherHost() {
  const Starter probe = OnHost("tallyrn-probe", "/bin/true");
  if (probe.program.empty()) return "no unshare on the PATH (Debian: util-linux)";
  // Reads the name back after setting it, so success means that the change really took hold.
  const ProcessResult result = RunProcess(
      probe.program, {"--uts", "sh", "-c", "hostname \"$0\" && test \"$(hostname)\" = \"$0\"", probe.host}, "/");
  if (result.exit_code != 0) return "a UTS namespace with another host name cannot be made here: " + result.err;
  return "";
}

std::vector<ParsedLine> EventsIn(const std::string& out, const std::string& event) {
  std::vector<ParsedLine> events;
  for (const std::string& line : LinesOf(out)) {
    std::optional<ParsedLine> parsed = ParseLine(line);
    // Screen text in the same output does not parse as a record line and drops out here.
    if (parsed.has_value() && parsed->name == event) events.push_back(*parsed);
  }
  return events;
}

std::optional<ParsedLine> EventIn(const std::string& out, const std::string& event) {
  std::vector<ParsedLine> events = EventsIn(out, event);
  if (events.empty()) return std::nullopt;
  return events.front();
}

bool UnmountFuse(const std::string& at) {
  for (const char* unmount : {"fusermount", "fusermount3", "umount"}) {
    const std::string program = ProgramOnPath(unmount);
    const std::vector<std::string> args =
        std::string(unmount) == "umount" ? std::vector<std::string>{at} : std::vector<std::string>{"-u", at};
    // A tool that is absent or fails leads on to the next.
    if (!program.empty() && RunProcess(program, args, "/").exit_code == 0) return true;
  }
  return false;
}

}  // namespace tallyrn::testing
