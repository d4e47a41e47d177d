#pragma once

// What the crash test needs of the system: commands run as a shell would
// run them, and file system images loop-mounted for as long as a guard lives.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tallyrn::crash {

// The path of the program `name` on PATH or in the system directories that
// root's tools live in (/usr/sbin, /sbin); none when it is nowhere.
std::optional<std::string> FindTool(const std::string& name);

struct CommandResult {
  int status = -1;     // the exit code, or 128 + the signal that ended it
  std::string output;  // standard output and standard error, as they came
};

// Runs argv[0] (looked up as FindTool does) with standard input from
// /dev/null, in `dir` when one is given, and waits for it. Safe to call from
// several threads at once.
CommandResult RunCommand(const std::vector<std::string>& argv, const std::filesystem::path& dir = {});

// The last `n` characters of `text`, for a message.
std::string Tail(const std::string& text, size_t n = 600);

// A file system image mounted on `dir` through a loop device of its own
// while the object lives; unmounted and its loop device detached when it
// goes, whatever the test did meanwhile.
class LoopMount {
 public:
  LoopMount(const std::filesystem::path& image, const std::filesystem::path& dir, const std::string& type,
            const std::string& options);
  ~LoopMount();
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  bool mounted() const { return mounted_; }
  // Why the mount failed (or the unmount, after Release()).
  const std::string& error() const { return error_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Unmounts and detaches now; true when both went through.
  bool Release();

 private:
  std::filesystem::path dir_;
  std::string device_;
  bool mounted_ = false;
  std::string error_;
};

// Has the Btrfs file system mounted on `dir` commit its running transaction,
// as its periodic commit does: the metadata changed so far, without first
// writing back dirty data as sync(2) would, so that data still in the page
// cache, and the length it would give its file, stay out of the commit.
// Returns once the commit is on the disk; false, saying why in `error`, when
// it is not.
bool CommitBtrfs(const std::filesystem::path& dir, std::string* error);

// Copies the image as its bytes stand now, holes kept as holes.
bool CopyImage(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error);

}  // namespace tallyrn::crash
