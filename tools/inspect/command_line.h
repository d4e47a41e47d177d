#pragma once

#include <optional>
#include <string>
#include <vector>

#include "inspect/file_kind.h"

namespace tallyrn::inspect {

// The exit code of a command line that is not understood (EX_USAGE); 1
// means that problems were found.
inline constexpr int kUsageExit = 64;

// What the command line asks for.
struct CommandLine {
  bool help = false;
  bool version = false;
  bool json = false;
  std::optional<std::string> directory{};  // of -C, as given
  std::optional<FileKind> kind{};
  std::optional<std::string> file{};
  std::string error{};  // what is wrong with the command line; empty when nothing
};

// Parses the arguments after the program's name with getopt_long: -C DIR
// (also -CDIR, --directory=DIR), --json, --kind KIND (also --kind=KIND),
// -h/--help, --version, "--" ending the options, and at most one FILE.
// Options may follow FILE. The first fault stops the parse and is named in
// `error`. May be called more than once in a process.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The full help that --help shows.
extern const char kHelpText[];

// The line that follows a command-line fault on standard error.
extern const char kHelpHint[];

}  // namespace tallyrn::inspect
