#include "platform/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iterator>
#include <string_view>
#include <utility>

#include "platform/cp437.h"
#include "platform/transcript.h"

namespace tallyrn {
namespace {

constexpr std::string_view kCsi = "\x1b[";
constexpr std::string_view kResetAttributes = "\x1b[0m";

// The ANSI colour number of each of the PC colours 0 to 7: the PC counts
// blue, green, red as bits 0, 1, 2, ANSI counts them the other way round.
constexpr int kAnsiOfPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

int ForegroundCode(int pc) { return (pc < 8 ? 30 : 90) + kAnsiOfPc[pc & 7]; }
int BackgroundCode(int pc) { return (pc < 8 ? 40 : 100) + kAnsiOfPc[pc & 7]; }

std::string MoveTo(int column, int row) {
  return std::string(kCsi) + std::to_string(row) + ";" + std::to_string(column) + "H";
}

// The bytes of one draw, with what they have left the terminal in: its
// cursor and attribute, where known.
class Frame {
 public:
  explicit Frame(const RenderOptions& options) : options_(options) {}

  // Resets the attributes, clears the terminal and puts the cursor home.
  void Clear();
  // Draws `cell` at (column, row), both from 1.
  void Put(int column, int row, const Cell& cell);
  std::string Take() { return std::move(out_); }

 private:
  void Move(int column, int row);
  void SetAttr(uint8_t attr);

  const RenderOptions& options_;
  std::string out_;
  int column_ = 0;  // 0: not known
  int row_ = 0;
  int attr_ = -1;  // -1: not known
};

void Frame::Clear() {
  if (options_.colour) out_ += kResetAttributes;
  out_ += kCsi;
  out_ += "H";
  out_ += kCsi;
  out_ += "2J";
  column_ = 1;
  row_ = 1;
}

void Frame::Put(int column, int row, const Cell& cell) {
  Move(column, row);
  SetAttr(cell.attr);
  switch (options_.charset) {
    case Charset::kUtf8:
      out_ += Cp437Glyph(cell.ch);
      break;
    case Charset::kCp437:
      out_ += Cp437TerminalByte(cell.ch);
      break;
    case Charset::kAscii:
      out_ += Cp437AsciiStandIn(cell.ch);
      break;
  }
  column_ = column + 1;
}

void Frame::Move(int column, int row) {
  if (row == row_ && column == column_) return;
  if (row == row_ && column > column_) {
    out_ += kCsi;
    if (column - column_ > 1) out_ += std::to_string(column - column_);
    out_ += "C";
  } else {
    out_ += MoveTo(column, row);
  }
  column_ = column;
  row_ = row;
}

void Frame::SetAttr(uint8_t attr) {
  if (!options_.colour || attr == attr_) return;
  const int foreground = attr & 0x0F;
  const int background = attr >> 4;
  std::string codes;
  if (attr_ < 0) {
    codes = "0;" + std::to_string(ForegroundCode(foreground)) + ";" +
            std::to_string(BackgroundCode(background));
  } else {
    if (foreground != (attr_ & 0x0F)) codes = std::to_string(ForegroundCode(foreground));
    if (background != (attr_ >> 4)) {
      if (!codes.empty()) codes += ";";
      codes += std::to_string(BackgroundCode(background));
    }
  }
  out_ += kCsi;
  out_ += codes;
  out_ += "m";
  attr_ = attr;
}

// `text` in lower case without '-' and '_', so that "UTF-8" is "utf8" and
// "IBM-437" is "ibm437".
std::string Folded(std::string_view text) {
  std::string folded;
  for (char c : text) {
    if (c != '-' && c != '_') folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return folded;
}

// The locale's codeset, folded, as the C library would pick the locale:
// LC_ALL, then LC_CTYPE, then LANG, the first that is set and not empty.
// Empty when the locale names none.
std::string LocaleCodeset(const Environment& env) {
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    if (env.IsSet(name)) {
      locale = *env.Get(name);
      break;
    }
  }
  const size_t dot = locale.find('.');
  if (dot == std::string::npos) return "";
  return Folded(std::string_view(locale).substr(dot + 1, locale.find('@', dot) - dot - 1));
}

Charset DetectCharset(const Environment& env) {
  if (env.IsSet("TALLYRN_CHARSET")) {
    const std::string named = Folded(*env.Get("TALLYRN_CHARSET"));
    if (named == "utf8") return Charset::kUtf8;
    if (named == "cp437") return Charset::kCp437;
    if (named == "ascii") return Charset::kAscii;
  }
  const std::string codeset = LocaleCodeset(env);
  if (codeset == "utf8") return Charset::kUtf8;
  if (codeset == "cp437" || codeset == "ibm437") return Charset::kCp437;
  // Any other codeset may take bytes 0x80 to 0x9F as controls.
  return Charset::kAscii;
}

// The state that signal handlers share with the screen. They touch nothing
// else; the screen blocks the stop and continue signals while it changes it.
volatile sig_atomic_t g_hung_up = 0;
volatile sig_atomic_t g_quiet_wanted = 0;   // the screen is live
volatile sig_atomic_t g_modes_changed = 0;  // the quiet modes are set, g_saved_modes valid
volatile sig_atomic_t g_redraw = 0;         // set on a continue: the terminal may show anything
volatile sig_atomic_t g_reset_on_fatal = 0;
struct termios g_saved_modes;
struct sigaction g_old_hangup;
struct sigaction g_old_stop;
struct sigaction g_old_continue;
bool g_stop_caught = false;

// The signals that end the process without unwinding it.
constexpr int kFatalSignals[] = {SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_old_fatal[std::size(kFatalSignals)];

void OnHangUp(int) { g_hung_up = 1; }

// Only the terminal's foreground job may change its modes or discard its
// input: a job in the background would be stopped for trying, and what is
// typed then is the shell's. A descriptor that is not the controlling
// terminal has no foreground job and counts as ours.
bool InForeground() {
  const pid_t foreground = tcgetpgrp(STDOUT_FILENO);
  return foreground == -1 || foreground == getpgrp();
}

// Sets the terminal's quiet modes, first remembering its own unless they
// are already remembered. Async-signal-safe.
void SetQuietModes() {
  if (g_quiet_wanted == 0 || g_hung_up != 0 || !InForeground()) return;
  if (g_modes_changed == 0 && tcgetattr(STDOUT_FILENO, &g_saved_modes) != 0) return;
  struct termios quiet = g_saved_modes;
  // Nothing typed shows on the screen; ISIG stays, so Ctrl-C still breaks.
  quiet.c_lflag &= ~(ECHO | ECHOCTL | ECHONL);
  // The console discards pending input itself at the break; the terminal
  // must not also throw away screen output already sent.
  quiet.c_lflag |= NOFLSH;
  if (tcsetattr(STDOUT_FILENO, TCSANOW, &quiet) == 0) g_modes_changed = 1;
}

// Discards what was typed while the modes were quiet, then gives the
// terminal its own modes back. Async-signal-safe.
void RestoreModes() {
  if (g_modes_changed == 0) return;
  if (InForeground()) tcflush(STDOUT_FILENO, TCIFLUSH);
  // The modes go back even from the background (after a stop the operator
  // could not catch): a terminal left without echo is worse.
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  sigprocmask(SIG_BLOCK, &ttou, &old);
  tcsetattr(STDOUT_FILENO, TCSANOW, &g_saved_modes);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  g_modes_changed = 0;
}

// Gives the terminal back, then lets the signal take its earlier course.
void OnFatal(int sig) {
  RestoreModes();
  if (g_reset_on_fatal != 0) {
    [[maybe_unused]] ssize_t ignored = write(STDOUT_FILENO, kResetAttributes.data(), kResetAttributes.size());
  }
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) sigaction(sig, &g_old_fatal[i], nullptr);
  }
  raise(sig);
}

void OnContinue(int) {
  const int saved_errno = errno;
  SetQuietModes();
  g_redraw = 1;
  errno = saved_errno;
}

// Stops the process on `sig`, with the terminal's modes given back while
// the run is stopped.
void OnStop(int sig) {
  const int saved_errno = errno;
  RestoreModes();
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction ours {};
  sigaction(sig, &stop, &ours);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);  // the process stops here until it is continued
  sigprocmask(SIG_BLOCK, &only, nullptr);
  sigaction(sig, &ours, nullptr);
  // The quiet modes come back even when the stop was discarded, as in an
  // orphaned process group.
  SetQuietModes();
  errno = saved_errno;
}

void Catch(int sig, void (*handler)(int), int also_blocked, struct sigaction* old) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  if (also_blocked != 0) sigaddset(&sa.sa_mask, also_blocked);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, old);
}

void CatchSignals() {
  Catch(SIGHUP, OnHangUp, 0, &g_old_hangup);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) Catch(kFatalSignals[i], OnFatal, 0, &g_old_fatal[i]);
  Catch(SIGCONT, OnContinue, SIGTSTP, &g_old_continue);
  // A stop that the run was started to ignore stays ignored.
  sigaction(SIGTSTP, nullptr, &g_old_stop);
  g_stop_caught = g_old_stop.sa_handler != SIG_IGN;
  if (g_stop_caught) Catch(SIGTSTP, OnStop, SIGCONT, nullptr);
}

void ReleaseSignals() {
  if (g_stop_caught) sigaction(SIGTSTP, &g_old_stop, nullptr);
  sigaction(SIGCONT, &g_old_continue, nullptr);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) sigaction(kFatalSignals[i], &g_old_fatal[i], nullptr);
  sigaction(SIGHUP, &g_old_hangup, nullptr);
}

// Runs `change` with the stop and continue signals held off, so that their
// handlers never see the terminal's state half changed.
template <typename Change>
void WithStopsHeld(Change change) {
  sigset_t held, old;
  sigemptyset(&held);
  sigaddset(&held, SIGTSTP);
  sigaddset(&held, SIGCONT);
  sigprocmask(SIG_BLOCK, &held, &old);
  change();
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Ends the quiet modes for good.
void EndQuietModes() {
  WithStopsHeld([] {
    g_quiet_wanted = 0;
    RestoreModes();
  });
}

// `options` with the terminal's present size, where it tells one.
RenderOptions Measured(RenderOptions options) {
  struct winsize size {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    options.columns = size.ws_col;
    options.rows = size.ws_row;
  }
  return options;
}

}  // namespace

std::string RenderCells(const ScreenCells* before, const ScreenCells& after,
                        const RenderOptions& options) {
  Frame frame(options);
  if (before == nullptr) frame.Clear();
  const int rows = std::min(options.rows, kScreenRows);
  const int columns = std::min(options.columns, kScreenColumns);
  for (int row = 1; row <= rows; ++row) {
    for (int column = 1; column <= columns; ++column) {
      if (row == options.rows && column == options.columns) continue;  // some terminals scroll here
      const int index = (row - 1) * kScreenColumns + column - 1;
      if (before != nullptr && (*before)[index] == after[index]) continue;
      frame.Put(column, row, after[index]);
    }
  }
  return frame.Take();
}

std::string RenderEnd(const ScreenCells& cells, const RenderOptions& options) {
  std::string out = options.colour ? std::string(kResetAttributes) : "";
  const int last = std::min(LastRowInUse(cells), options.rows);
  if (last < 1) return out + MoveTo(1, 1);
  // A line end rather than a move below: on the terminal's last row it
  // scrolls, as the shell's own output would.
  return out + MoveTo(1, last) + "\r\n";
}

std::optional<RenderOptions> DetectTerminal(const Environment& env, bool stdout_is_terminal) {
  if (!stdout_is_terminal || !env.IsSet("TERM") || *env.Get("TERM") == "dumb") return std::nullopt;
  RenderOptions options;
  options.charset = DetectCharset(env);
  options.colour = !env.IsSet("NO_COLOR");
  return options;
}

LiveScreen::LiveScreen(const RenderOptions& options) : options_(options) {
  g_hung_up = 0;
  g_redraw = 0;
  g_reset_on_fatal = options.colour ? 1 : 0;
  CatchSignals();
  WithStopsHeld([] {
    g_quiet_wanted = 1;
    SetQuietModes();
  });
}

LiveScreen::~LiveScreen() {
  EndQuietModes();
  ReleaseSignals();
}

void LiveScreen::ScreenChanged(const Console& console) {
  if (!Drawing()) return;
  const RenderOptions now = Measured(options_);
  // A terminal that changed its size, or that was used by others while the
  // run was stopped, is drawn anew.
  bool anew = !shown_.has_value() || now != options_;
  if (g_redraw != 0) {
    g_redraw = 0;
    anew = true;
  }
  options_ = now;
  Send(RenderCells(anew ? nullptr : &*shown_, console.Cells(), options_));
  shown_ = console.Cells();
}

void LiveScreen::Finish(const ScreenCells& cells) {
  if (Drawing() && shown_.has_value()) Send(RenderEnd(cells, options_));
  EndQuietModes();
}

bool LiveScreen::Drawing() const { return !hung_up_ && write_error_ == 0 && g_hung_up == 0; }

void LiveScreen::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size() && Drawing()) {
    const ssize_t put = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (put > 0) {
      done += static_cast<size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A terminal left non-blocking by another program: wait until it
      // takes more.
      pollfd writable{STDOUT_FILENO, POLLOUT, 0};
      poll(&writable, 1, -1);
    } else if (put == 0 || errno == EIO || errno == ENXIO) {
      hung_up_ = true;  // the terminal is gone
    } else {
      write_error_ = errno;
    }
  }
}

}  // namespace tallyrn
