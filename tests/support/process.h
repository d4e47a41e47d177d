#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tallyrn::testing {

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` in `dir`, with the environment of this process
// plus `env`, standard input from /dev/null, and waits for it.
// With `kill_after_ms` of 0 or more, the program is killed (SIGKILL) once
// it has run that long, if it has not ended by then.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::filesystem::path& dir,
                         const std::map<std::string, std::string>& env = {}, int kill_after_ms = -1);

// A program's standard output without the run record's lines, which come
// ahead of the screen when standard output is no terminal.
std::string WithoutRecord(const std::string& out);

}  // namespace tallyrn::testing
