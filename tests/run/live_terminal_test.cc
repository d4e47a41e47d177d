// The built program drawing its screen on real terminals: a tmux pane, and
// pseudo-terminals of our own that it is stopped and continued on, typed on,
// or that hang up in the middle of the run.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/module.h"
#include "support/process.h"

namespace tallyrn {
namespace {

using testing::MakeShop;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

// Generous: the runs below take a few seconds, sanitizer builds on a busy
// machine somewhat more.
constexpr auto kPatience = std::chrono::seconds(60);

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// A roster whose names hold control bytes and shade glyphs: on the screen
// they must show as glyphs and drive nothing.
std::vector<ShopPlayerRec> HostileRoster(int records) {
  std::vector<ShopPlayerRec> roster;
  for (int i = 1; i < records; ++i) roster.push_back(MakeShop("bob" + std::to_string(i), "Bob", 7));
  roster.push_back(MakeShop("Ann\x1b[31mX\x07", "Ann\rLee\n", 0, "Shop \xB0\xB1\xB2\x1b" "c"));
  return roster;
}

// A module directory: the program's file and the roster.
void MakeModule(const std::filesystem::path& dir, const std::vector<ShopPlayerRec>& roster) {
  std::filesystem::create_directories(dir / "DATA");
  WriteBytes(dir / "tallyrn", "");
  WriteBytes(dir / "DATA" / "PLAYER.DAT", ImageOf(roster));
}

// What the program's own environment for a live run sets and unsets.
std::string LiveEnvironment() { return "env -u NO_COLOR LC_ALL=C.UTF-8 TERM=xterm-256color "; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One cell of a captured pane: its glyph and the SGR colour codes it has
// (39 and 49 for the terminal's defaults).
struct Seen {
  std::string glyph;
  int foreground = 39;
  int background = 49;
};

void ApplySgr(const std::string& params, Seen& pen) {
  std::vector<int> codes;
  std::istringstream in(params);
  for (std::string p; std::getline(in, p, ';');) codes.push_back(p.empty() ? 0 : std::stoi(p));
  if (codes.empty()) codes.push_back(0);
  for (size_t i = 0; i < codes.size(); ++i) {
    int c = codes[i];
    if (c == 0) pen = Seen{};
    else if ((c >= 30 && c <= 37) || c == 39 || (c >= 90 && c <= 97)) pen.foreground = c;
    else if ((c >= 40 && c <= 47) || c == 49 || (c >= 100 && c <= 107)) pen.background = c;
    else if (c == 38 || c == 48) i = codes.size();  // extended colours: none of ours
  }
}

// The rows of `tmux capture-pane -e -p` output as cells; colours carry on
// from row to row as the capture gives them only where they change.
std::vector<std::vector<Seen>> ParseCapture(const std::string& capture) {
  std::vector<std::vector<Seen>> rows;
  Seen pen;
  for (const std::string& line : Lines(capture)) {
    std::vector<Seen> row;
    for (size_t i = 0; i < line.size();) {
      if (line.compare(i, 2, "\x1b[") == 0) {
        size_t end = line.find_first_of("ABCDEFGHJKSTfmhl", i + 2);
        if (end == std::string::npos) break;
        if (line[end] == 'm') ApplySgr(line.substr(i + 2, end - i - 2), pen);
        i = end + 1;
        continue;
      }
      unsigned char lead = static_cast<unsigned char>(line[i]);
      size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      row.push_back(Seen{line.substr(i, len), pen.foreground, pen.background});
      i += len;
    }
    rows.push_back(row);
  }
  return rows;
}

std::string Glyphs(const std::vector<Seen>& row) {
  std::string text;
  for (const Seen& s : row) text += s.glyph;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string RunCommand(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    pclose(pipe);
  }
  return output;
}

// `text` holds `word` between blanks (as `stty -a` lists its flags).
bool HasWord(const std::string& text, const std::string& word) {
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    if (w == word) return true;
  }
  return false;
}

bool TmuxAvailable() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

// A tmux server of its own with one 80x25 pane, gone with the object.
class TmuxPane {
 public:
  TmuxPane() {
    static int servers = 0;
    socket_ = "tallyrn-test-" + std::to_string(getpid()) + "-" + std::to_string(++servers);
    WriteBytes(dir_ / "tmux.conf", "set -g status off\n");
  }
  ~TmuxPane() { Tmux("kill-server"); }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // Runs `command` under sh in the pane.
  void Start(const std::string& command) const {
    Tmux("new-session -d -s run -x 80 -y 25 " + Quote(command));
  }
  // The shell words that wake Wait(), for the pane's command.
  std::string WakeCommand() const { return "tmux -L " + socket_ + " wait-for -S done"; }
  // Waits, within bounds, until the pane's command has run WakeCommand().
  void Wait() const {
    RunCommand("timeout " + std::to_string(kPatience.count()) + " tmux -L " + socket_ + " wait-for done");
  }
  std::string Capture() const { return Tmux("capture-pane -e -p -t run"); }
  void SendKeys(const std::string& keys) const { Tmux("send-keys -t run " + keys); }

 private:
  std::string Tmux(const std::string& args) const {
    return RunCommand("tmux -u -L " + socket_ + " -f " + Quote((dir_ / "tmux.conf").string()) + " " +
                      args + " 2>&1");
  }

  TempDir dir_;
  std::string socket_;
};

// The pane's command: the program in `module`, then its exit code and the
// terminal's modes into files, then "after" on the terminal.
std::string PaneCommand(const TmuxPane& pane, const TempDir& module, const TempDir& out) {
  return "trap : INT; cd " + Quote(module.path().string()) + " && " + LiveEnvironment() +
         Quote(TALLYRN_BINARY) + "; echo $? > " + Quote((out / "rc").string()) + "; stty -a > " +
         Quote((out / "stty").string()) + "; printf after; " + pane.WakeCommand() + "; exec sleep 600";
}

struct Colour {
  int foreground;
  int background;
};

// The colours the status screen's attributes must show as.
const std::map<uint8_t, Colour> kColourOfAttr = {
    {0x07, {37, 40}},  // light grey on black
    {0x02, {32, 40}},  // green
    {0x0A, {92, 40}},  // light green
};

TEST(LiveTerminal, PaneShowsTheTranscriptsGlyphsInTheScreensColours) {
  if (!TmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  const auto roster = HostileRoster(2);
  TempDir module, out;
  MakeModule(module.path(), roster);
  TmuxPane pane;
  pane.Start(PaneCommand(pane, module, out));
  pane.Wait();
  ASSERT_EQ(ReadBytes(out / "rc"), "0\n");

  // The same run with its output to a file gives the transcript.
  TempDir again;
  MakeModule(again.path(), roster);
  testing::ProcessResult file_run = testing::RunProcess(TALLYRN_BINARY, {}, again.path());
  ASSERT_EQ(file_run.exit_code, 0);
  // And run in-process, the same screen with its attributes.
  testing::RunHarness model;
  model.WriteRoster(roster);
  const Outcome outcome = model.Run();
  ASSERT_EQ(outcome.exit_code, 0);
  ASSERT_EQ(model.Transcript(), testing::WithoutRecord(file_run.out));

  std::vector<std::string> expected = Lines(testing::WithoutRecord(file_run.out));
  const size_t screen_rows = expected.size();
  // Below the screen the night's summary line, wrapped at the pane's edge,
  // then the shell's output.
  const std::string summary = StandardErrorText(outcome);
  ASSERT_FALSE(summary.empty());
  for (size_t at = 0; at + 1 < summary.size(); at += kScreenColumns) {
    expected.push_back(summary.substr(at, std::min<size_t>(kScreenColumns, summary.size() - 1 - at)));
  }
  expected.push_back("after");
  const auto rows = ParseCapture(pane.Capture());
  ASSERT_GE(rows.size(), expected.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    EXPECT_EQ(Glyphs(rows[r]), r < expected.size() ? expected[r] : "") << "row " << r + 1;
  }
  for (size_t r = 0; r < screen_rows; ++r) {
    for (size_t c = 0; c < rows[r].size() && c < kScreenColumns; ++c) {
      if (rows[r][c].glyph == " ") continue;
      const auto colour = kColourOfAttr.find(model.Attr(static_cast<int>(c) + 1, static_cast<int>(r) + 1));
      ASSERT_NE(colour, kColourOfAttr.end());
      EXPECT_EQ(rows[r][c].foreground, colour->second.foreground) << "column " << c + 1 << " row " << r + 1;
      EXPECT_EQ(rows[r][c].background, colour->second.background) << "column " << c + 1 << " row " << r + 1;
    }
  }
  const std::vector<Seen>& after = rows[expected.size() - 1];
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0].foreground, 39) << "attributes are reset at the end";
  EXPECT_EQ(after[0].background, 49) << "attributes are reset at the end";
}

TEST(LiveTerminal, BreakShowsOnlyTheProgramsCaretCAndRestoresTheTerminal) {
  if (!TmuxAvailable()) GTEST_SKIP() << "tmux is not installed";
  TempDir module, out;
  MakeModule(module.path(), HostileRoster(3));
  TmuxPane pane;
  pane.Start(PaneCommand(pane, module, out));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (pane.Capture().find("User handle") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the screen never showed";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pane.SendKeys("C-c");
  pane.Wait();
  EXPECT_EQ(ReadBytes(out / "rc"), "255\n");
  const std::string capture = pane.Capture();
  EXPECT_NE(capture.find("^C"), std::string::npos);
  EXPECT_EQ(capture.find("^C"), capture.rfind("^C")) << "the terminal echoed the break too:\n" << capture;
  const std::string modes = ReadBytes(out / "stty");
  EXPECT_TRUE(HasWord(modes, "echo")) << modes;
  EXPECT_TRUE(HasWord(modes, "echoctl")) << modes;
  EXPECT_TRUE(HasWord(modes, "-noflsh")) << modes;
}

// Runs the program on a pseudo-terminal of its own as its controlling
// terminal, hangs the terminal up once the screen shows, and returns the
// program's exit code.
int RunAndHangUp(const std::filesystem::path& module) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  const std::string slave = ptsname(master);
  pid_t pid = fork();
  if (pid == 0) {
    close(master);  // else the terminal would outlive the parent's close
    setsid();
    int tty = open(slave.c_str(), O_RDWR);  // the session's controlling terminal
    dup2(tty, 0);
    dup2(tty, 1);
    dup2(tty, 2);
    if (chdir(module.c_str()) != 0) _exit(126);
    unsetenv("NO_COLOR");
    setenv("TERM", "xterm", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    execl(TALLYRN_BINARY, TALLYRN_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (seen.find("User handle") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline + kPatience) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LiveTerminal, TerminalThatHangsUpEndsTheDrawingNotTheRun) {
  TempDir module;
  MakeModule(module.path(), HostileRoster(2));
  EXPECT_EQ(RunAndHangUp(module.path()), 0);
  EXPECT_TRUE(std::filesystem::exists(module / "LASTTIME.DAT"));
}

// The program run the way a shell with job control runs a foreground job,
// on a pseudo-terminal of our own: a stand-in for the shell leads the
// session on the terminal, starts the program in a process group of its
// own that is the terminal's foreground group, and tells us when it stops
// and when it ends. We hold the terminal's other end, and the terminal
// itself too, to look at its modes and at what waits there to be read.
class TerminalJob {
 public:
  TerminalJob(const std::filesystem::path& module, const std::map<std::string, std::string>& env) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const std::string name = ptsname(master_);
    terminal_ = open(name.c_str(), O_RDWR | O_NOCTTY);
    struct winsize size {};
    size.ws_col = kScreenColumns;
    size.ws_row = kScreenRows;
    ioctl(master_, TIOCSWINSZ, &size);
    struct termios modes {};
    tcgetattr(terminal_, &modes);
    modes.c_lflag |= ECHO | ECHOCTL | ICANON | ISIG;
    modes.c_lflag &= ~NOFLSH;
    modes.c_iflag |= ICRNL;
    modes.c_cc[VSUSP] = '\x1a';
    tcsetattr(terminal_, TCSANOW, &modes);
    int events[2];
    if (pipe(events) != 0) return;
    leader_ = fork();
    if (leader_ == 0) {
      close(events[0]);
      Lead(name, module, env, events[1]);
    }
    close(events[1]);
    events_ = events[0];
    Event started{};
    if (Next(started) && started.kind == 'P') job_ = started.value;
  }
  ~TerminalJob() {
    if (!ended_ && job_ > 0) kill(job_, SIGKILL);
    if (leader_ > 0) {
      waitpid(leader_, nullptr, 0);
    }
    for (int fd : {master_, terminal_, events_}) {
      if (fd >= 0) close(fd);
    }
  }
  TerminalJob(const TerminalJob&) = delete;
  TerminalJob& operator=(const TerminalJob&) = delete;

  bool Started() const { return job_ > 0; }
  const std::string& Output() const { return output_; }
  // The terminal's modes now.
  struct termios Modes() const {
    struct termios modes {};
    tcgetattr(terminal_, &modes);
    return modes;
  }
  // The bytes typed that wait to be read.
  int PendingInput() const {
    int pending = -1;
    ioctl(terminal_, FIONREAD, &pending);
    return pending;
  }
  void Type(const std::string& keys) const {
    [[maybe_unused]] ssize_t put = write(master_, keys.data(), keys.size());
  }
  void Continue() const { kill(job_, SIGCONT); }
  // Closes our end of the terminal: the terminal hangs up.
  void HangUp() {
    close(master_);
    master_ = -1;
  }

  // Reads the terminal until `done` holds or patience runs out; false then.
  template <typename Done>
  bool ReadUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Pump();
    }
    return true;
  }
  // Reads until the job stops (true) or ends (false).
  bool AwaitStop() {
    stopped_ = false;
    return ReadUntil([this] { return stopped_ || ended_; }) && stopped_;
  }
  // Reads until the job ends: its exit code, 128 + the signal that ended
  // it, or -1 when patience ran out.
  int AwaitEnd() { return ReadUntil([this] { return ended_; }) ? exit_code_ : -1; }

 private:
  struct Event {
    char kind;  // 'P' the job's process id, 'S' stopped, 'X' ended with an exit code
    int value;
  };

  // The session leader's part, in the child.
  [[noreturn]] static void Lead(const std::string& name, const std::filesystem::path& module,
                                const std::map<std::string, std::string>& env, int events) {
    setsid();
    int tty = open(name.c_str(), O_RDWR);  // the session's controlling terminal
    // Like a shell: the hang-up and taking the terminal do not stop us.
    signal(SIGHUP, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    int go[2];
    if (tty < 0 || pipe(go) != 0) _exit(126);
    pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      char ready;
      if (read(go[0], &ready, 1) != 1) _exit(126);  // until the terminal is the job's
      signal(SIGHUP, SIG_DFL);
      signal(SIGTTOU, SIG_DFL);
      dup2(tty, 0);
      dup2(tty, 1);
      dup2(tty, 2);
      if (chdir(module.c_str()) != 0) _exit(126);
      for (const char* name : {"NO_COLOR", "TALLYRN_CHARSET", "LANG", "LC_ALL", "LC_CTYPE"}) unsetenv(name);
      for (const auto& [var, value] : env) setenv(var.c_str(), value.c_str(), 1);
      execl(TALLYRN_BINARY, TALLYRN_BINARY, static_cast<char*>(nullptr));
      _exit(127);
    }
    setpgid(job, job);
    tcsetpgrp(tty, job);
    [[maybe_unused]] ssize_t sent = write(go[1], "g", 1);
    Report(events, Event{'P', job});
    for (;;) {
      int status = 0;
      if (waitpid(job, &status, WUNTRACED) < 0) {
        if (errno == EINTR) continue;
        _exit(1);
      }
      if (WIFSTOPPED(status)) {
        Report(events, Event{'S', WSTOPSIG(status)});
      } else {
        Report(events, Event{'X', WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)});
        _exit(0);
      }
    }
  }
  static void Report(int events, const Event& event) {
    [[maybe_unused]] ssize_t sent = write(events, &event, sizeof event);
  }

  bool Next(Event& event) const { return read(events_, &event, sizeof event) == sizeof event; }

  // Takes what the terminal and the session leader have to say, waiting a
  // tenth of a second at most.
  void Pump() {
    pollfd fds[2] = {{master_, POLLIN, 0}, {events_, POLLIN, 0}};
    if (poll(fds, 2, 100) <= 0) return;
    if ((fds[0].revents & POLLIN) != 0) {
      char buffer[4096];
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n > 0) output_.append(buffer, static_cast<size_t>(n));
    }
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      Event event{};
      if (!Next(event)) {
        ended_ = true;  // the leader is gone without a word
        return;
      }
      if (event.kind == 'S') stopped_ = true;
      if (event.kind == 'X') {
        ended_ = true;
        exit_code_ = event.value;
      }
    }
  }

  int master_ = -1;
  int terminal_ = -1;
  int events_ = -1;
  pid_t leader_ = -1;
  pid_t job_ = -1;
  std::string output_;
  bool stopped_ = false;
  bool ended_ = false;
  int exit_code_ = -1;
};

bool Quiet(const struct termios& modes) {
  return (modes.c_lflag & (ECHO | ECHOCTL)) == 0 && (modes.c_lflag & (ISIG | ICANON)) == (ISIG | ICANON);
}

// The local modes a shell gives its jobs, as the terminal was set up.
constexpr tcflag_t kLocalModes = ECHO | ECHOCTL | ICANON | ISIG | NOFLSH;

TEST(LiveTerminal, TypedKeysStayOffTheScreenAcrossAStopAndAreDiscardedAtTheEnd) {
  TempDir module;
  MakeModule(module.path(), HostileRoster(10));
  TerminalJob job(module.path(), {{"TERM", "xterm"}, {"LC_ALL", "C.UTF-8"}});
  ASSERT_TRUE(job.Started());
  // The modes the stand-in shell set up; read back from the terminal they
  // may already be the run's own, since the run starts at once.
  const tcflag_t shells_modes = ECHO | ECHOCTL | ICANON | ISIG;

  ASSERT_TRUE(job.ReadUntil([&] { return job.Output().find("User handle") != std::string::npos; }));
  EXPECT_TRUE(Quiet(job.Modes())) << "while the screen is live, typing echoes nothing";
  // Typed while the screen is live, then Ctrl-Z.
  job.Type("zq\r\x1a");
  ASSERT_TRUE(job.AwaitStop()) << "the run ended before the stop";
  EXPECT_EQ(job.Modes().c_lflag & kLocalModes, shells_modes) << "the shell gets its modes back while stopped";
  EXPECT_EQ(job.PendingInput(), 0) << "what was typed for the run does not go to the shell";

  job.Type("st\r");  // typed while stopped, left for the run
  const size_t before_continuing = job.Output().size();
  job.Continue();
  EXPECT_TRUE(job.ReadUntil([&] { return Quiet(job.Modes()); })) << "continuing sets the quiet modes again";
  EXPECT_EQ(job.AwaitEnd(), 0);

  EXPECT_EQ(job.Output().find("zq"), std::string::npos) << "keys typed during the run were echoed";
  EXPECT_NE(job.Output().find("\x1b[2J", before_continuing), std::string::npos)
      << "after continuing, the screen is drawn anew";
  EXPECT_EQ(job.Modes().c_lflag & kLocalModes, shells_modes) << "the modes are restored at the end";
  EXPECT_EQ(job.PendingInput(), 0) << "input left at the end is discarded";
}

// A terminal that shows neither UTF-8 nor code page 437 is sent printable
// ASCII only: bytes 0x80 to 0x9F could be controls there (0x9B and 0x9D
// begin control sequences), so names and glyphs arrive as stand-ins.
TEST(LiveTerminal, TerminalOfAnotherCharsetGetsOnlyAscii) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"C locale", {{"TERM", "xterm"}, {"LC_ALL", "C"}}},
      {"Latin-1 locale", {{"TERM", "xterm"}, {"LANG", "de_DE.ISO-8859-1"}}},
      {"TALLYRN_CHARSET=ascii", {{"TERM", "xterm"}, {"LC_ALL", "C.UTF-8"}, {"TALLYRN_CHARSET", "ascii"}}},
  };
  std::vector<ShopPlayerRec> roster = HostileRoster(2);
  roster.push_back(MakeShop("evil\x9b" "2J", "Osc\x9d" "0;t\x07", 0, "\xDB\x80"));
  for (const Case& c : cases) {
    TempDir module;
    MakeModule(module.path(), roster);
    TerminalJob job(module.path(), c.env);
    ASSERT_TRUE(job.Started()) << c.name;
    ASSERT_EQ(job.AwaitEnd(), 0) << c.name;
    const std::string& out = job.Output();
    for (size_t i = 0; i < out.size(); ++i) {
      const unsigned char b = static_cast<unsigned char>(out[i]);
      ASSERT_LT(b, 0x80) << c.name << ": byte " << i << " of the output";
      if (b < 0x20) {
        ASSERT_TRUE(b == 0x1B || b == '\r' || b == '\n') << c.name << ": control " << int{b} << " at " << i;
      }
    }
    for (const char* shown : {"evil?2J", "Osc?0;t?", "Ann?[31mX?", "Shop .:#?c"}) {
      EXPECT_NE(out.find(shown), std::string::npos) << c.name << ": " << shown;
    }
  }
}

// Here the session leader stays (it ignores the hang-up, as a shell that
// goes on may): the run is not signalled, its writes fail with EIO.
TEST(LiveTerminal, JobWhoseTerminalHangsUpRunsToItsEnd) {
  TempDir module;
  MakeModule(module.path(), HostileRoster(2));
  TerminalJob job(module.path(), {{"TERM", "xterm"}, {"LC_ALL", "C.UTF-8"}});
  ASSERT_TRUE(job.Started());
  ASSERT_TRUE(job.ReadUntil([&] { return job.Output().find("User handle") != std::string::npos; }));
  job.HangUp();
  EXPECT_EQ(job.AwaitEnd(), 0);
  EXPECT_TRUE(std::filesystem::exists(module / "LASTTIME.DAT"));
}

}  // namespace
}  // namespace tallyrn
