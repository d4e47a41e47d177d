// tallyrn: the once-a-day maintenance run of the Vendrake module.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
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
#include "platform/terminal.h"
#include "platform/transcript.h"
#include "run/program.h"

namespace {

// Writes all of `text` to `fd`; returns 0, or the errno of the write that
// failed.
int WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put = write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    if (put == 0) return EIO;
    done += static_cast<size_t>(put);
  }
  return 0;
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
  tallyrn::RealProcesses processes;
  tallyrn::Platform platform{console, fs, clock, random, processes, tallyrn::Environment::FromProcess(),
                             CurrentDirectory()};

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
    written = WriteAll(STDOUT_FILENO, outcome.message);
  } else if (live) {
    live->Finish(console.Cells());
    written = live->WriteError();
  } else {
    written = WriteAll(STDOUT_FILENO, tallyrn::RenderTranscript(console.Cells()));
  }
  if (written != 0) tallyrn::ConsoleWriteFailed(outcome, written);
  if (!outcome.detail.empty()) WriteAll(STDERR_FILENO, outcome.detail + "\n");
  return outcome.exit_code;
}
