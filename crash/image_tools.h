#pragma once

// What the crash test needs of the system: commands run as a shell would
// run them, file system images loop-mounted for as long as a guard lives,
// and the calls of an strace log.

#include <cstdint>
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

// Copies the image as its bytes stand now, holes kept as holes.
bool CopyImage(const std::filesystem::path& from, const std::filesystem::path& to, std::string* error);

// One call of an strace log (-y, one process).
struct TracedCall {
  std::string name;    // "pwrite64"
  int ordinal = 0;     // 1 for the first call of that name in the log, and so on
  std::string target;  // the file it acts on, relative to the root ("DATA/TALLYRN.JNL", "." for
                       // the root itself); empty when it acts on nothing below the root
  std::string second;  // link, rename: the new name, relative to the root
  std::string args;    // the arguments as strace wrote them
  std::string result;  // what follows " = "
  bool creates = false;       // an openat with O_CREAT
  bool deleted_name = false;  // the descriptor's name was unlinked since it was opened

  // "pwrite64 #12 (DATA/TALLYRN.JNL at 1100, 39 bytes)".
  std::string Text() const;
  // Whether it changes (or syncs) a file below the root, judged from the
  // call as made: a creating open, a write, a truncate, a name change that
  // succeeded, a sync.
  bool ChangesFiles() const;
  // The pwrite64's offset and length, when it is one.
  std::optional<std::pair<uint64_t, uint64_t>> WriteSpan() const;
};

// The calls of the log in `text`, paths made relative to `root`.
std::vector<TracedCall> ParseTrace(const std::string& text, const std::filesystem::path& root);

}  // namespace tallyrn::crash
