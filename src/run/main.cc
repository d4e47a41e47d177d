// tallyrn: the once-a-day maintenance run of the Vendrake module.

#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "platform/listing_cache.h"
#include "platform/operator_break.h"
#include "platform/processes.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "run/program.h"
#include "screen/live_screen.h"
#include "screen/render.h"
#include "screen/transcript.h"

namespace {

// The program's own file, as the kernel knows it; empty when it cannot tell.
std::string ProgramPath() {
  std::vector<char> buffer(4096);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return "";
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string CurrentDirectory() {
  std::vector<char> buffer(4096);
  if (getcwd(buffer.data(), buffer.size()) == nullptr) return ".";
  return buffer.data();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  tallyrn::SignalBreakSource operator_break;
  tallyrn::Console console(operator_break);
  tallyrn::RealFileSystem fs;
  tallyrn::RealClock clock;
  tallyrn::RealRandom random;
  tallyrn::RealProcesses processes(fs);
  tallyrn::Platform platform{console, fs, clock, random, processes, tallyrn::Environment::FromProcess(),
                             CurrentDirectory()};
  platform.program_path = ProgramPath();
  platform.pid = getpid();

  // On a terminal the screen is drawn as it changes and stays there;
  // anywhere else its transcript is written at the end.
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  std::optional<tallyrn::LiveScreen> live;
  if (auto options = tallyrn::DetectTerminal(platform.env, terminal)) {
    live.emplace(*options);
    console.SetObserver(&*live);
  }
  // Without --log, the run record goes ahead of the transcript on an
  // output that is no terminal, and nowhere on a terminal.
  if (!terminal) platform.record_fd = STDOUT_FILENO;

  tallyrn::Outcome outcome =
      tallyrn::RunProgram(std::vector<std::string>(argv + 1, argv + argc), platform);
  int written = 0;
  if (!outcome.screen) {
    live.reset();
    written = tallyrn::WriteAll(fs, STDOUT_FILENO, outcome.message);
  } else if (live) {
    live->Finish(console.Cells());
    written = live->WriteError();
  } else {
    written = tallyrn::WriteAll(fs, STDOUT_FILENO, tallyrn::RenderTranscript(console.Cells()));
  }
  if (written != 0) tallyrn::ConsoleWriteFailed(outcome, written);
  tallyrn::WriteAll(fs, STDERR_FILENO, tallyrn::StandardErrorText(outcome));
  return outcome.exit_code;
}
