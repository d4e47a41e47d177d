#include "image_tools.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace tallyrn::crash {

std::optional<std::string> FindTool(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  std::vector<std::string> dirs;
  const char* path = getenv("PATH");
  std::istringstream in(path != nullptr ? path : "");
  for (std::string dir; std::getline(in, dir, ':');) {
    if (!dir.empty()) dirs.push_back(dir);
  }
  for (const char* dir : {"/usr/local/sbin", "/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.push_back(dir);
  for (const std::string& dir : dirs) {
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

CommandResult RunCommand(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
  CommandResult result;
  const std::optional<std::string> program = FindTool(argv.at(0));
  if (!program) {
    result.status = 127;
    result.output = argv[0] + ": not found";
    return result;
  }
  // Closed on exec, so that a command another thread starts meanwhile holds
  // no copy of the write end and the read below ends with this command.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.output = "pipe2 failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program->c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    result.status = 127;
    result.output = argv[0] + ": cannot start it (errno " + std::to_string(rc) + ")";
    return result;
  }
  char buffer[4096];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buffer, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string Tail(const std::string& text, size_t n) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

namespace {

// Two losetup calls at once may both find the same device free.
std::mutex& LoopSetupMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string Trimmed(const std::string& text) {
  const size_t end = text.find_last_not_of(" \t\r\n");
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

}  // namespace

LoopMount::LoopMount(const std::filesystem::path& image, const std::filesystem::path& dir, const std::string& type,
                     const std::string& options)
    : dir_(dir) {
  {
    std::lock_guard<std::mutex> lock(LoopSetupMutex());
    CommandResult attach = RunCommand({"losetup", "--find", "--show", image.string()});
    if (attach.status != 0) {
      error_ = "losetup --find --show " + image.string() + ": " + Trimmed(attach.output);
      return;
    }
    device_ = Trimmed(attach.output);
  }
  std::vector<std::string> argv = {"mount", "-t", type};
  if (!options.empty()) {
    argv.push_back("-o");
    argv.push_back(options);
  }
  argv.push_back(device_);
  argv.push_back(dir.string());
  CommandResult mount = RunCommand(argv);
  if (mount.status != 0) {
    error_ = "mount -t " + type + (options.empty() ? "" : " -o " + options) + ": " + Trimmed(mount.output);
    Release();
    return;
  }
  mounted_ = true;
}

LoopMount::~LoopMount() { Release(); }

bool LoopMount::Release() {
  bool clean = true;
  if (mounted_) {
    // A program just ended may still hold the file system for a moment.
    CommandResult umount;
    for (int attempt = 0; attempt < 50; ++attempt) {
      umount = RunCommand({"umount", dir_.string()});
      if (umount.status == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (umount.status != 0) {
      clean = false;
      error_ = "umount " + dir_.string() + ": " + Trimmed(umount.output);
      RunCommand({"umount", "--lazy", dir_.string()});
    }
    mounted_ = false;
  }
  if (!device_.empty()) {
    std::lock_guard<std::mutex> lock(LoopSetupMutex());
    CommandResult detach;
    for (int attempt = 0; attempt < 20; ++attempt) {
      detach = RunCommand({"losetup", "--detach", device_});
      if (detach.status == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (detach.status != 0) {
      clean = false;
      error_ += (error_.empty() ? "" : "; ") + std::string("losetup --detach ") + device_ + ": " +
                Trimmed(detach.output);
    }
    device_.clear();
  }
  return clean;
}

bool CopyImage(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error) {
  CommandResult copy = RunCommand({"cp", "--sparse=always", from.string(), to.string()});
  if (copy.status != 0 && error != nullptr) *error = "cp " + from.string() + ": " + Trimmed(copy.output);
  return copy.status == 0;
}

namespace {

// The string strace quoted from `at` (at the opening quote); `at` ends past
// its closing quote.
std::optional<std::string> QuotedAt(const std::string& text, size_t& at) {
  at = text.find('"', at);
  if (at == std::string::npos) return std::nullopt;
  std::string value;
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\' && at + 1 < text.size()) {
      value += text[++at];
    } else if (text[at] == '"') {
      ++at;
      return value;
    } else {
      value += text[at];
    }
  }
  return std::nullopt;
}

// The path strace showed for the descriptor that the arguments start with
// ("6</mnt/DATA/TALLYRN.JNL>"), and whether "(deleted)" followed it.
std::optional<std::string> DescriptorPath(const std::string& args, bool* deleted) {
  const size_t comma = args.find(", ");
  const size_t open = args.find('<');
  if (open == std::string::npos || (comma != std::string::npos && open > comma)) return std::nullopt;
  const size_t close = args.find('>', open);
  if (close == std::string::npos) return std::nullopt;
  if (deleted != nullptr) *deleted = args.compare(close + 1, 9, "(deleted)") == 0;
  return args.substr(open + 1, close - open - 1);
}

std::string RelativeTo(const std::string& path, const std::filesystem::path& root) {
  const std::string base = root.string();
  if (path == base) return ".";
  if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/') {
    return path.substr(base.size() + 1);
  }
  return "";
}

const std::set<std::string>& DescriptorCalls() {
  static const std::set<std::string> calls = {"write",     "pwrite64", "writev", "pwritev",   "pwritev2",
                                              "ftruncate", "fsync",    "fdatasync", "fallocate",
                                              "sync_file_range"};
  return calls;
}

const std::set<std::string>& NameCalls() {
  static const std::set<std::string> calls = {"link",   "linkat",  "rename",   "renameat", "renameat2",
                                              "unlink", "unlinkat", "mkdir",   "mkdirat",  "rmdir",
                                              "symlink", "symlinkat", "truncate"};
  return calls;
}

}  // namespace

std::string TracedCall::Text() const {
  std::string text = name + " #" + std::to_string(ordinal) + " (" + (target.empty() ? "?" : target);
  if (deleted_name) text += ", a name since unlinked";
  if (!second.empty()) text += " -> " + second;
  if (auto span = WriteSpan()) {
    text += " at " + std::to_string(span->first) + ", " + std::to_string(span->second) + " bytes";
  }
  return text + ")";
}

bool TracedCall::ChangesFiles() const {
  if (target.empty()) return false;
  if (DescriptorCalls().count(name) != 0) return true;
  if (name == "openat" || name == "open" || name == "creat") return creates;
  if (NameCalls().count(name) != 0) return result.rfind("0", 0) == 0;
  return false;
}

std::optional<std::pair<uint64_t, uint64_t>> TracedCall::WriteSpan() const {
  if (name != "pwrite64") return std::nullopt;
  const size_t last = args.rfind(", ");
  if (last == std::string::npos || last == 0) return std::nullopt;
  const size_t before = args.rfind(", ", last - 1);
  if (before == std::string::npos) return std::nullopt;
  try {
    const uint64_t length = std::stoull(args.substr(before + 2, last - before - 2));
    const uint64_t offset = std::stoull(args.substr(last + 2));
    return std::make_pair(offset, length);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<TracedCall> ParseTrace(const std::string& text, const std::filesystem::path& root) {
  std::vector<TracedCall> calls;
  std::map<std::string, int> counts;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t at = 0;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    while (at < line.size() && line[at] == ' ') ++at;
    const size_t paren = line.find('(', at);
    if (paren == std::string::npos || line.compare(at, 3, "+++") == 0 || line.compare(at, 3, "---") == 0) continue;
    TracedCall call;
    call.name = line.substr(at, paren - at);
    if (call.name.empty() || !std::isalpha(static_cast<unsigned char>(call.name[0]))) continue;
    // The killed call ends "= ?", or is left unfinished.
    size_t end = line.rfind(") = ");
    if (end != std::string::npos && end > paren) {
      call.result = line.substr(end + 4);
    } else if ((end = line.find(" <unfinished")) != std::string::npos) {
      call.result = "?";
    } else {
      continue;
    }
    call.args = line.substr(paren + 1, end - paren - 1);
    call.ordinal = ++counts[call.name];
    if (DescriptorCalls().count(call.name) != 0) {
      if (auto path = DescriptorPath(call.args, &call.deleted_name)) call.target = RelativeTo(*path, root);
    } else if (call.name == "openat" || call.name == "open" || call.name == "creat" ||
               NameCalls().count(call.name) != 0) {
      // The *at calls start with a directory descriptor; the program names
      // its files by whole paths, and a relative one is taken from that
      // directory.
      const bool at_call = call.name.size() > 2 && call.name.compare(call.name.size() - 2, 2, "at") == 0 &&
                           call.name != "creat";
      std::string directory;
      if (at_call) {
        if (auto dir = DescriptorPath(call.args, nullptr)) directory = *dir;
      }
      size_t from = 0;
      auto first = QuotedAt(call.args, from);
      auto whole = [&](const std::string& path) {
        return path.empty() || path[0] == '/' || directory.empty() ? path : directory + "/" + path;
      };
      if (first) call.target = RelativeTo(whole(*first), root);
      if (call.name == "link" || call.name == "linkat" || call.name.rfind("rename", 0) == 0 ||
          call.name.rfind("symlink", 0) == 0) {
        if (auto second = QuotedAt(call.args, from)) call.second = RelativeTo(whole(*second), root);
      }
      call.creates = call.name == "creat" || call.args.find("O_CREAT") != std::string::npos;
    }
    calls.push_back(call);
  }
  return calls;
}

}  // namespace tallyrn::crash
