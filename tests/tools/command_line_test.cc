#include "inspect/command_line.h"

#include <gtest/gtest.h>

#include "run/program.h"
#include "support/harness.h"

#include <optional>
#include <string>
#include <vector>

namespace tallyrn::inspect {
namespace {

// What a command line parses to, as one text to compare:
// "json help version C=DIR kind=KIND file=FILE" with what is set, or
// "error: ..." for a fault.
std::string Parsed(const std::vector<std::string>& args) {
  const CommandLine parsed = ParseCommandLine(args);
  if (!parsed.error.empty()) return "error: " + parsed.error;
  std::string out;
  auto add = [&out](const std::string& item) { out += (out.empty() ? "" : " ") + item; };
  if (parsed.json) add("json");
  if (parsed.help) add("help");
  if (parsed.version) add("version");
  if (parsed.directory) add("C=" + *parsed.directory);
  if (parsed.kind) add(std::string("kind=") + KindName(*parsed.kind));
  if (parsed.file) add("file=" + *parsed.file);
  return out;
}

TEST(CommandLine, OptionsAndOperand) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, ""},
      {{"-C", "/srv/m"}, "C=/srv/m"},
      {{"-C/srv/m"}, "C=/srv/m"},
      {{"--directory=/srv/m"}, "C=/srv/m"},
      {{"--directory", "/srv/m"}, "C=/srv/m"},
      {{"-C", "a", "-C", "b"}, "C=b"},  // the last one counts
      {{"-C", "--json"}, "C=--json"},   // an option's argument may look like an option
      {{"--json"}, "json"},
      {{"--kind", "host", "x.dat"}, "kind=host file=x.dat"},
      {{"--kind=ledger", "x.dat"}, "kind=ledger file=x.dat"},
      {{"x.dat", "--kind=roster", "--json"}, "json kind=roster file=x.dat"},  // options after FILE
      {{"--kin=config", "x"}, "kind=config file=x"},                        // a long option's prefix
      {{"-h"}, "help"},
      {{"--help"}, "help"},
      {{"--version"}, "version"},
      {{"--", "--json"}, "file=--json"},
      {{"--json", "--", "-C"}, "json file=-C"},
      {{"-"}, "file=-"},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(Parsed(args), expected) << ::testing::PrintToString(args);
  }
}

TEST(CommandLine, FaultsAreNamed) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "error: unknown option '--bogus'"},
      {{"--bogus=1"}, "error: unknown option '--bogus'"},
      {{"-x"}, "error: unknown option '-x'"},
      {{"-hx"}, "error: unknown option '-x'"},
      {{"-\x1b"}, "error: unknown option '-\u2190'"},  // shown as its glyph
      {{"-C"}, "error: option '-C' needs an argument"},
      {{"--directory"}, "error: option '--directory' needs an argument"},
      {{"x", "--kind"}, "error: option '--kind' needs an argument"},
      {{"--json=yes"}, "error: option '--json' takes no argument"},
      {{"--help=1"}, "error: option '--help' takes no argument"},
      {{"a", "b"}, "error: unexpected argument 'b': one FILE at most"},
      {{"a", "--", "b"}, "error: unexpected argument 'b': one FILE at most"},
      {{"--kind", "host"}, "error: --kind needs a FILE"},
      {{"--kind=host"}, "error: --kind needs a FILE"},
      {{"--kind", "mail", "x"}, "error: unknown kind 'mail'; KIND is roster, host, ledger or config"},
      {{"--kind=Host", "x"}, "error: unknown kind 'Host'; KIND is roster, host, ledger or config"},
      {{"-C", ""}, "error: the directory of -C is empty"},
      {{""}, "error: the FILE name is empty"},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(Parsed(args), expected) << ::testing::PrintToString(args);
  }
}

// getopt keeps its place between calls; each parse starts afresh, also
// after one that stopped inside a group of short options.
TEST(CommandLine, EachParseStartsAfresh) {
  EXPECT_EQ(Parsed({"-hxh"}), "error: unknown option '-x'");
  EXPECT_EQ(Parsed({"-C"}), "error: option '-C' needs an argument");
  EXPECT_EQ(Parsed({"a.dat"}), "file=a.dat");
  EXPECT_EQ(Parsed({"--json", "b.dat"}), "json file=b.dat");
  EXPECT_EQ(Parsed({"-hxh"}), "error: unknown option '-x'");
  EXPECT_EQ(Parsed({"-h"}), "help");
}

// The run and the inspector name a wrong option in the same words, and
// both take -h for --help.
TEST(CommandLine, TheRunWordsOptionFaultsAlike) {
  const std::vector<std::string> cases[] = {
      {"--bogus"}, {"--bogus=1"}, {"-x"}, {"-hx"}, {"-C"}, {"--directory"}, {"--help=1"}, {"--version=2"},
  };
  for (const std::vector<std::string>& args : cases) {
    testing::RunHarness run;
    const Outcome outcome = run.Run(args);
    EXPECT_EQ(outcome.exit_code, kUsageExit) << args[0];
    EXPECT_EQ(outcome.detail.substr(0, outcome.detail.find('\n')), "tallyrn: " + ParseCommandLine(args).error)
        << args[0];
  }
  for (const char* help : {"-h", "--help"}) {
    testing::RunHarness run;
    const Outcome outcome = run.Run({help});
    EXPECT_EQ(outcome.exit_code, 0) << help;
    EXPECT_EQ(outcome.message, UsageText()) << help;
    EXPECT_TRUE(ParseCommandLine({help}).help) << help;
  }
}

}  // namespace
}  // namespace tallyrn::inspect
