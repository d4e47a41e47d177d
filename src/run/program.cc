#include "run/program.h"

#include <getopt.h>

#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "platform/safe_text.h"
#include "run/roster_pass.h"
#include "run/run_state.h"
#include "screen/text.h"
#include "screen/writers.h"

namespace tallyrn {
namespace {

constexpr uint8_t kLightGreyOnBlack = 0x07;

// Each line of `text` with its unsafe bytes escaped, for standard error.
std::string SafeLines(const std::string& text) {
  std::string out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out += EscapeUnsafeBytes(std::string_view(text).substr(start, end - start)) + "\n";
  }
  return out + EscapeUnsafeBytes(std::string_view(text).substr(start));
}

struct Arguments {
  bool help = false;
  bool version = false;
  std::optional<std::string> directory;
  std::optional<std::string> log;
  std::string usage_error;  // what was wrong with the command line, if anything
};

// The command line by getopt_long: -C DIR, -CDIR, --directory=DIR,
// --log FILE, --help, --version, "--" ends the options. Anything else, a
// missing argument or any operand is a usage error.
Arguments ParseArguments(const std::vector<std::string>& args) {
  static const option kLongOptions[] = {
      {"directory", required_argument, nullptr, 'C'},
      {"log", required_argument, nullptr, 'l'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  std::vector<std::string> words{"tallyrn"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  Arguments parsed;
  optind = 0;  // glibc: start afresh, as the tests parse in one process
  opterr = 0;  // the messages are ours
  const int argc = static_cast<int>(words.size());
  int c;
  while ((c = getopt_long(argc, argv.data(), "+:C:", kLongOptions, nullptr)) != -1) {
    const std::string word = argv[optind - 1];
    switch (c) {
      case 'C': parsed.directory = optarg; break;
      case 'l': parsed.log = optarg; break;
      case 'h': parsed.help = true; break;
      case 'V': parsed.version = true; break;
      case ':': parsed.usage_error = "option '" + word + "' needs an argument"; break;
      default:
        parsed.usage_error = word.rfind("--", 0) == 0 || optopt == 0
                                 ? "unknown option '" + word + "'"
                                 : std::string("unknown option '-") + static_cast<char>(optopt) + "'";
    }
    if (!parsed.usage_error.empty()) return parsed;
  }
  if (optind < argc) parsed.usage_error = "unexpected argument '" + std::string(argv[optind]) + "'";
  return parsed;
}

[[noreturn]] void Refuse(Context& ctx, int exit_code, int wait_ms, std::string detail) {
  ctx.console.LineEnd();
  ctx.clock.WaitMs(wait_ms);
  throw RunStop{exit_code, std::move(detail)};
}

// The run belongs in the module's directory, beside the program's file.
void DirectoryGuard(Context& ctx) {
  if (FileExists(ctx.files, "TALLYRN.EXE", Place::kStartDirectory) ||
      FileExists(ctx.files, "tallyrn", Place::kStartDirectory)) {
    return;
  }
  ctx.console.ClearScreen();
  WriteCodedLine(ctx.console, "  @X04FATAL ERROR!!!!!");
  WriteCodedLine(ctx.console, "  @X07PLEASE CHANGE TO VENDRAKE AND THEN RUN TALLYRN.EXE!!");
  WriteCodedLine(ctx.console, CountedString("  @X0F") + CountedString(std::string(63, '^')));
  Refuse(ctx, 1, 1000,
         "tallyrn: neither TALLYRN.EXE nor tallyrn (in any case) is in " + ctx.files.work_dir() +
             ": start the run in the module's directory, or name it with -C DIR");
}

void WriteStamp(Context& ctx, const CountedString& stamp) {
  OpenFile file = ctx.files.Create("LASTTIME.DAT", Place::kDailyGuard);
  std::string line = stamp.str() + "\r\n";
  ctx.files.WriteExact(file, 0, line.data(), line.size(), Place::kDailyGuard);
  ctx.files.Close(file, Place::kDailyGuard);
}

// At most one run a day. The stamp repeats across dates (14 March and 13
// April share one), so a stamp alone refuses only when the file was also
// written today.
void DailyGuard(Context& ctx) {
  CalendarDate today = ctx.clock.Today();
  CountedString stamp = DateStamp(today);
  if (FileExists(ctx.files, "LASTTIME.DAT", Place::kDailyGuard)) {
    CountedString line(ctx.files.ReadFirstLine("LASTTIME.DAT", Place::kDailyGuard));
    if (line == stamp &&
        ctx.clock.LocalDateOf(ctx.files.ModifiedTime("LASTTIME.DAT", Place::kDailyGuard)) == today) {
      ctx.console.ClearScreen();
      WriteCodedLine(ctx.console, "@X0F  YOU HAVE ALREADY RUN THE MAINTENANCE!");
      WriteCodedLine(ctx.console, "@X07  To run it again, just delete the file LASTTIME.DAT!");
      Refuse(ctx, 2, 100, "tallyrn: the day's maintenance has already been run (LASTTIME.DAT in " +
                              ctx.files.work_dir() + " holds today's stamp " + stamp.str() + ")");
    }
  }
  WriteStamp(ctx, stamp);
}

ShopConfig LoadShopConfig(Context& ctx) {
  ShopConfig config;
  if (!FileExists(ctx.files, "DATA\\SHOP.CFG", Place::kShopConfig)) return config;
  OpenFile file = ctx.files.Open("DATA\\SHOP.CFG", false, Place::kShopConfig);
  ctx.files.ReadExact(file, 0, config.bytes.data(), ShopConfig::kSize, Place::kShopConfig);
  ctx.files.Close(file, Place::kShopConfig);
  return config;
}

void RunMaintenance(Context& ctx, RunState& state) {
  ctx.console.SetTextAttr(kLightGreyOnBlack);
  DirectoryGuard(ctx);
  DailyGuard(ctx);
  ctx.random.Seed(SeedFromTimeOfDay(ctx.clock.Now()));
  state.config = LoadShopConfig(ctx);
  OpenFile roster = ctx.files.Open("DATA\\PLAYER.DAT", true, Place::kRoster);
  RunRosterPass(ctx, state, roster);
  ctx.files.Close(roster, Place::kRoster);
}

}  // namespace

CountedString DateStamp(const CalendarDate& date) {
  return IntToStr(date.year + date.month + date.day);
}

std::string UsageText() {
  return "Usage: tallyrn [-C DIR]\n"
         "Runs the day's maintenance of the Vendrake module, once a day, in the\n"
         "module's directory (the current directory, or DIR).\n"
         "\n"
         "  -C DIR     change to DIR first\n"
         "  --help     show this help and exit\n"
         "  --version  show the version and exit\n"
         "\n"
         "Exit codes:\n"
         "  0    every roster record was handled\n"
         "  1    not started in the module's directory (no TALLYRN.EXE or tallyrn)\n"
         "  2    already run today (delete LASTTIME.DAT to run again), or a file\n"
         "       was not found (\"Runtime error 002\")\n"
         "  255  stopped by the operator (Ctrl-C, SIGTERM)\n"
         "  any other: the error number of a failed file operation, shown as\n"
         "       \"Runtime error NNN at XXXX:XXXX.\" (see the README)\n";
}

void ConsoleWriteFailed(Outcome& outcome, int err) {
  std::string detail = "tallyrn: write \"standard output\": " + SystemErrorText(err);
  if (outcome.exit_code == 0) {
    outcome.exit_code = kErrorShortWrite;
    detail = RuntimeErrorLine(kErrorShortWrite, Op::kWrite, Place::kConsole) + "\n" + detail;
  }
  outcome.detail = outcome.detail.empty() ? detail : outcome.detail + "\n" + detail;
}

Outcome RunProgram(const std::vector<std::string>& args, Platform& platform) {
  Arguments parsed = ParseArguments(args);
  if (!parsed.usage_error.empty()) {
    return Outcome{kExitUsage, SafeLines("tallyrn: " + parsed.usage_error) + "\nTry 'tallyrn --help'.", "", false};
  }
  if (parsed.help) return Outcome{0, "", UsageText(), false};
  if (parsed.version) return Outcome{0, "", std::string("tallyrn ") + TALLYRN_VERSION + "\n", false};

  try {
    std::string work_dir = platform.work_dir;
    if (parsed.directory.has_value()) {
      Files start(platform.fs, platform.console, platform.env, work_dir);
      work_dir = start.Directory(*parsed.directory, Place::kStartDirectory);
    }
    Files files(platform.fs, platform.console, platform.env, work_dir);
    Context ctx{platform.console, files, platform.clock, platform.random};
    RunState state;
    RunMaintenance(ctx, state);
    return Outcome{0, "", "", true};
  } catch (const RunStop& stop) {
    return Outcome{stop.exit_code, SafeLines(stop.detail), "", true};
  }
}

}  // namespace tallyrn
