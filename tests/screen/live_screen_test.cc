#include "screen/live_screen.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>

#include "support/harness.h"

namespace tallyrn {
namespace {

const std::string kCsi = "\x1b[";

// Standard output moved to another file while the object lasts.
class StdoutMoved {
 public:
  explicit StdoutMoved(int fd) : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    To(fd);
  }
  ~StdoutMoved() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  StdoutMoved(const StdoutMoved&) = delete;
  StdoutMoved& operator=(const StdoutMoved&) = delete;
  void To(int fd) { dup2(fd, STDOUT_FILENO); }

 private:
  int saved_;
};

// A pseudo-terminal's own end whose other end has gone: a hung-up terminal.
int HungUpTerminal() {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  close(master);
  return terminal;
}

// What a live screen made of the terminal's write failure, and whether it
// went on drawing afterwards on a pipe put in the terminal's place.
struct AfterFailure {
  int write_error;
  std::string drawn_later;
};

AfterFailure DrawOn(int terminal) {
  testing::TestBreak no_break;
  Console console(no_break);
  console.PutCell(0, 'A', 0x07);
  int later[2];
  if (pipe2(later, O_NONBLOCK) != 0) return {-1, ""};
  int error = 0;
  {
    StdoutMoved moved(terminal);
    LiveScreen live(RenderOptions{});
    live.ScreenChanged(console);
    moved.To(later[1]);
    console.PutCell(1, 'B', 0x07);
    live.ScreenChanged(console);
    live.Finish(console.Cells());
    error = live.WriteError();
  }
  close(later[1]);
  std::string drawn;
  char buffer[4096];
  for (ssize_t n; (n = read(later[0], buffer, sizeof buffer)) > 0;) drawn.append(buffer, static_cast<size_t>(n));
  close(later[0]);
  return {error, drawn};
}

TEST(LiveScreen, KeepsTheFirstWriteErrorButTakesAHangUpForNone) {
  struct Case {
    const char* name;
    std::function<int()> open_terminal;
    int write_error;
    bool draws_on;
  };
  const Case cases[] = {
      {"a terminal that takes it all", [] { return open("/dev/null", O_WRONLY); }, 0, true},
      {"a full disk", [] { return open("/dev/full", O_WRONLY); }, ENOSPC, false},
      {"a descriptor not open for writing", [] { return open("/dev/null", O_RDONLY); }, EBADF, false},
      {"a terminal that hung up", HungUpTerminal, 0, false},
  };
  for (const Case& c : cases) {
    const int terminal = c.open_terminal();
    ASSERT_GE(terminal, 0) << c.name;
    const AfterFailure after = DrawOn(terminal);
    close(terminal);
    EXPECT_EQ(after.write_error, c.write_error) << c.name;
    // The next change is drawn as a change: cell 2 only, then the end.
    EXPECT_EQ(after.drawn_later, c.draws_on ? kCsi + "1;2H" + kCsi + "0;37;40mB" + kCsi + "0m" + kCsi + "1;1H\r\n" : "") << c.name;
  }
}

}  // namespace
}  // namespace tallyrn
