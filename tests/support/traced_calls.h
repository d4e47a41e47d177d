#pragma once

// The calls of an strace log, each named by the file it acts on.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tallyrn::testing {

// One call of an strace log written with -y (with -f, the process number
// each line starts with is passed over).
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

}  // namespace tallyrn::testing
