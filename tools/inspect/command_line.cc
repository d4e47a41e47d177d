#include "inspect/command_line.h"

#include <getopt.h>

#include "inspect/display.h"
#include "platform/options.h"

namespace tallyrn::inspect {

const char kHelpText[] =
    "Usage: tallyrn-inspect [-C DIR] [--json] [--kind KIND] [FILE]\n"
    "Shows what the Vendrake module's files hold and what the maintenance run\n"
    "would do with them, without changing anything. Without FILE it reports on\n"
    "the module in the current directory (or DIR); with FILE on that file alone.\n"
    "\n"
    "  -C, --directory=DIR  the module's directory (default: the current one)\n"
    "  --json               write the report as one JSON document\n"
    "  --kind=KIND          read FILE as roster, host, ledger or config\n"
    "  -h, --help           show this help and exit\n"
    "  --version            show the version and exit\n"
    "\n"
    "DIR and FILE are relative to the current directory.\n"
    "Exit codes: 0 nothing wrong; 1 problems found (listed); 64 a bad command\n"
    "line; otherwise the error number with which the run would stop on a file\n"
    "that cannot be read.\n";

const char kHelpHint[] = "Try 'tallyrn-inspect --help'.";

namespace {

// The values of the options without a short form.
enum : int { kJson = 256, kKind, kVersion };

const struct option kLongOptions[] = {
    {"directory", required_argument, nullptr, 'C'},
    {"json", no_argument, nullptr, kJson},
    {"kind", required_argument, nullptr, kKind},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// A leading ':' makes a missing argument ':' rather than '?'.
const char kShortOptions[] = ":C:h";

// A word of the command line in a fault, quoted as tallyrn quotes it.
std::string Quoted(const std::string& text) { return "'" + DisplayPath(text) + "'"; }

// Applies option `result` with its argument `value`; false on a fault,
// which is named in `parsed.error`.
bool Apply(int result, const char* value, CommandLine& parsed) {
  switch (result) {
    case 'C':
      parsed.directory = value;
      if (parsed.directory->empty()) parsed.error = "the directory of -C is empty";
      break;
    case kJson: parsed.json = true; break;
    case kKind:
      parsed.kind = ParseKind(value);
      if (!parsed.kind) parsed.error = "unknown kind " + Quoted(value) + "; KIND is roster, host, ledger or config";
      break;
    case 'h': parsed.help = true; break;
    case kVersion: parsed.version = true; break;
  }
  return parsed.error.empty();
}

void TakeOperands(const std::vector<char*>& argv, int first, CommandLine& parsed) {
  const int argc = static_cast<int>(argv.size()) - 1;
  if (first == argc) return;
  parsed.file = argv[first];
  if (parsed.file->empty()) parsed.error = "the FILE name is empty";
  else if (first + 1 < argc) parsed.error = "unexpected argument " + Quoted(argv[first + 1]) + ": one FILE at most";
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  // getopt_long permutes its array, so it gets copies, after a name of the
  // program, ended by a null pointer.
  std::vector<std::string> strings{"tallyrn-inspect"};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(strings.size());

  CommandLine parsed;
  // 0 rather than 1 makes glibc start afresh, forgetting an earlier parse.
  optind = 0;
  opterr = 0;
  for (;;) {
    const int result = getopt_long(argc, argv.data(), kShortOptions, kLongOptions, nullptr);
    if (result == -1) break;
    if (result == '?' || result == ':') {
      // The element as the screen can show it.
      parsed.error = DisplayPath(OptionFault(result, optopt, argv[optind - 1], kLongOptions));
      return parsed;
    }
    if (!Apply(result, optarg, parsed)) return parsed;
  }
  TakeOperands(argv, optind, parsed);
  if (parsed.error.empty() && parsed.kind && !parsed.file) parsed.error = "--kind needs a FILE";
  return parsed;
}

}  // namespace tallyrn::inspect
