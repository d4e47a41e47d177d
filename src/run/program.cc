#include "run/program.h"

#include <string>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/failure.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "run/roster_pass.h"
#include "run/run_state.h"
#include "screen/text.h"
#include "screen/writers.h"

namespace tallyrn {
namespace {

constexpr uint8_t kLightGreyOnBlack = 0x07;

struct Arguments {
  bool help = false;
  bool version = false;
  std::string directory;
};

Arguments ParseArguments(const std::vector<std::string>& args) {
  Arguments parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help") parsed.help = true;
    else if (args[i] == "--version") parsed.version = true;
    else if (args[i] == "-C" && i + 1 < args.size()) parsed.directory = args[++i];
    // Anything else is ignored: the run takes no arguments of its own.
  }
  return parsed;
}

[[noreturn]] void Refuse(Context& ctx, int exit_code, int wait_ms) {
  ctx.console.LineEnd();
  ctx.clock.WaitMs(wait_ms);
  throw RunStop{exit_code, ""};
}

// The run belongs in the module's directory, beside the program's file.
void DirectoryGuard(Context& ctx) {
  if (FileExists(ctx.files, "TALLYRN.EXE") || FileExists(ctx.files, "tallyrn")) return;
  ctx.console.ClearScreen();
  WriteCodedLine(ctx.console, "  @X04FATAL ERROR!!!!!");
  WriteCodedLine(ctx.console, "  @X07PLEASE CHANGE TO VENDRAKE AND THEN RUN TALLYRN.EXE!!");
  WriteCodedLine(ctx.console, CountedString("  @X0F") + CountedString(std::string(63, '^')));
  Refuse(ctx, 1, 1000);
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
  if (FileExists(ctx.files, "LASTTIME.DAT")) {
    CountedString line(ctx.files.ReadFirstLine("LASTTIME.DAT", Place::kDailyGuard));
    if (line == stamp &&
        ctx.clock.LocalDateOf(ctx.files.ModifiedTime("LASTTIME.DAT", Place::kDailyGuard)) == today) {
      ctx.console.ClearScreen();
      WriteCodedLine(ctx.console, "@X0F  YOU HAVE ALREADY RUN THE MAINTENANCE!");
      WriteCodedLine(ctx.console, "@X07  To run it again, just delete the file LASTTIME.DAT!");
      Refuse(ctx, 2, 100);
    }
  }
  WriteStamp(ctx, stamp);
}

ShopConfig LoadShopConfig(Context& ctx) {
  ShopConfig config;
  if (!FileExists(ctx.files, "DATA\\SHOP.CFG")) return config;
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

Outcome RunProgram(const std::vector<std::string>& args, Platform& platform) {
  Arguments parsed = ParseArguments(args);
  if (parsed.help) return Outcome{0, "", UsageText()};
  if (parsed.version) return Outcome{0, "", std::string("tallyrn ") + TALLYRN_VERSION + "\n"};

  try {
    std::string work_dir = platform.work_dir;
    if (!parsed.directory.empty()) {
      Files start(platform.fs, platform.console, platform.env, work_dir);
      work_dir = start.Directory(parsed.directory, Place::kStartDirectory);
    }
    Files files(platform.fs, platform.console, platform.env, work_dir);
    Context ctx{platform.console, files, platform.clock, platform.random};
    RunState state;
    RunMaintenance(ctx, state);
    return Outcome{0, "", ""};
  } catch (const RunStop& stop) {
    return Outcome{stop.exit_code, stop.detail, ""};
  }
}

}  // namespace tallyrn
