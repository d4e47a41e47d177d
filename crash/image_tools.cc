/*
 * Runs external programs and uses them to mount, unmount and copy file system images. RunCommand
 * finds its program through FindTool and returns the exit status together with the captured
 * output; LoopMount and CopyImage are built on it and turn a non-zero status into an error text.
 * LoopMount attaches a loop device, then mounts it, and Release undoes the two in reverse order.
 * CommitBtrfs runs no program and talks to the mounted file system by ioctl. One process-wide
 * mutex serialises attaching and detaching loop devices.
 */
#include "image_tools.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace tallyrn::crash {

std::optional<std::string> FindTool(const std::string& name) {
  // A name with a slash is taken as a path and tested alone, without a search.
  if (name.find('/') != std::string::npos) {
    if (access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  std::vector<std::string> dirs;
  const char* path = getenv("PATH");
  std::istringstream in(path != nullptr ? path : "");
  for (std::string dir; std::getline(in, dir, ':');) {
    // Empty PATH entries are dropped, where a shell would read them as the current directory.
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
  // An empty argv throws std::out_of_range here.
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
  // The duplicates on 1 and 2 don't inherit close-on-exec, so they survive into the program while
  // the pipe's original descriptors close.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // The directory changes in the child only; the caller's other threads keep theirs.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program->c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go before the read loop, which would otherwise never see end of
  // file.
  close(fds[1]);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    close(fds[0]);
    result.status = 127;
    result.output = argv[0] + ": cannot start it (errno " + std::to_string(rc) + ")";
    return result;
  }
  char buffer[4096];
  // The pipe is drained before waitpid, since a child blocked on a full pipe would never exit.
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
  // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A cut text is three characters longer than n: "abcdef" with n = 4 gives "...cdef".
std::string Tail(const std::string& text, size_t n) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

namespace {

// Two losetup calls at once may both find the same device free.
std::mutex& LoopSetupMutex() {
  static std::mutex mutex;
  return mutex;
}

// Strips the end only, so losetup's "/dev/loop0\n" becomes a usable device name.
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
      // device_ is still empty here, so the destructor's Release has nothing to undo.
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
    // Detaches the device just attached; a failure there is appended to the mount error.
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
    // Up to 50 tries with 100 ms pauses, about 5 seconds besides the commands' own time.
    for (int attempt = 0; attempt < 50; ++attempt) {
      umount = RunCommand({"umount", dir_.string()});
      if (umount.status == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (umount.status != 0) {
      clean = false;
      error_ = "umount " + dir_.string() + ": " + Trimmed(umount.output);
      // Takes the mount out of the directory tree now; the kernel finishes once the last user is
      // gone. The result stays a failure.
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
    // With device_ empty and mounted_ false, a second Release, such as the destructor's, does
    // nothing and returns true.
    device_.clear();
  }
  return clean;
}

bool CommitBtrfs(const std::filesystem::path& dir, std::string* error) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = "open " + dir.string() + ": " + strerror(errno);
    return false;
  }
  // START_SYNC commits without the delalloc flush that BTRFS_IOC_SYNC and
  // syncfs() begin with; WAIT_SYNC waits for that transaction.
  __u64 transaction = 0;
  // The ioctl stores the transaction's id in `transaction`, which WAIT_SYNC then takes. `error`
  // must not be null here, unlike in CopyImage.
  bool done = ioctl(fd, BTRFS_IOC_START_SYNC, &transaction) == 0;
  if (!done) *error = "BTRFS_IOC_START_SYNC on " + dir.string() + ": " + strerror(errno);
  if (done && ioctl(fd, BTRFS_IOC_WAIT_SYNC, &transaction) != 0) {
    done = false;
    *error = "BTRFS_IOC_WAIT_SYNC on " + dir.string() + ": " + strerror(errno);
  }
  close(fd);
  return done;
}

bool CopyImage(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error) {
  // Runs of zero bytes become holes too, even where the source had them allocated.
  CommandResult copy = RunCommand({"cp", "--sparse=always", from.string(), to.string()});
  if (copy.status != 0 && error != nullptr) *error = "cp " + from.string() + ": " + Trimmed(copy.output);
  return copy.status == 0;
}

}  // namespace tallyrn::crash
