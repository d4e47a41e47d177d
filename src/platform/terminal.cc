#include "platform/terminal.h"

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

  // Resets the attributes and clears the terminal, cursor home.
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
  if (options_.utf8) {
    out_ += Cp437Glyph(cell.ch);
  } else {
    out_ += Cp437TerminalByte(cell.ch);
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

// The locale's codeset is UTF-8, as the C library would pick the locale:
// LC_ALL, then LC_CTYPE, then LANG, the first that is set and not empty.
bool Utf8Locale(const Environment& env) {
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    if (env.IsSet(name)) {
      locale = *env.Get(name);
      break;
    }
  }
  const size_t dot = locale.find('.');
  if (dot == std::string::npos) return false;
  std::string codeset;
  for (char c : locale.substr(dot + 1, locale.find('@', dot) - dot - 1)) {
    if (c != '-') codeset += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return codeset == "utf8";
}

// The state that signal handlers need: they may read nothing else.
volatile sig_atomic_t g_hung_up = 0;
volatile sig_atomic_t g_modes_changed = 0;
volatile sig_atomic_t g_reset_on_fatal = 0;
struct termios g_saved_modes;
struct sigaction g_old_hangup;

// The signals that end the process without unwinding it.
constexpr int kFatalSignals[] = {SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_old_fatal[std::size(kFatalSignals)];

void OnHangUp(int) { g_hung_up = 1; }

void RestoreModes() {
  if (g_modes_changed == 0) return;
  tcsetattr(STDOUT_FILENO, TCSANOW, &g_saved_modes);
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

void CatchFatalSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnFatal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) sigaction(kFatalSignals[i], &sa, &g_old_fatal[i]);
}

void ReleaseFatalSignals() {
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) sigaction(kFatalSignals[i], &g_old_fatal[i], nullptr);
}

// Switches off the terminal's echo of control characters, remembering its
// modes for the restore.
void QuietControlEcho() {
  // Only the terminal's foreground job may change its modes; a run started
  // in the background would be stopped for trying.
  pid_t foreground = tcgetpgrp(STDOUT_FILENO);
  if (foreground != -1 && foreground != getpgrp()) return;
  if (tcgetattr(STDOUT_FILENO, &g_saved_modes) != 0) return;
  struct termios quiet = g_saved_modes;
  quiet.c_lflag &= ~ECHOCTL;
  // The console discards pending input itself at the break; the terminal
  // must not also throw away screen output already sent.
  quiet.c_lflag |= NOFLSH;
  g_modes_changed = 1;
  tcsetattr(STDOUT_FILENO, TCSANOW, &quiet);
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
      if (row == options.rows && column == options.columns) continue;  // it would scroll some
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
  options.utf8 = Utf8Locale(env);
  options.colour = !env.IsSet("NO_COLOR");
  return options;
}

LiveScreen::LiveScreen(const RenderOptions& options) : options_(options) {
  g_hung_up = 0;
  struct sigaction sa {};
  sa.sa_handler = OnHangUp;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &sa, &g_old_hangup);
  g_reset_on_fatal = options.colour ? 1 : 0;
  CatchFatalSignals();
  QuietControlEcho();
}

LiveScreen::~LiveScreen() {
  RestoreModes();
  ReleaseFatalSignals();
  sigaction(SIGHUP, &g_old_hangup, nullptr);
}

void LiveScreen::ScreenChanged(const Console& console) {
  if (!Drawing()) return;
  const RenderOptions now = Measured(options_);
  // A terminal that changed its size is drawn anew.
  const ScreenCells* before = shown_.has_value() && now == options_ ? &*shown_ : nullptr;
  options_ = now;
  Send(RenderCells(before, console.Cells(), options_));
  shown_ = console.Cells();
}

void LiveScreen::Finish(const ScreenCells& cells) {
  if (Drawing() && shown_.has_value()) Send(RenderEnd(cells, options_));
  RestoreModes();
}

bool LiveScreen::Drawing() const { return !failed_ && g_hung_up == 0; }

void LiveScreen::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size() && !failed_) {
    ssize_t put = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (put > 0) {
      done += static_cast<size_t>(put);
    } else if (put < 0 && errno == EINTR) {
      continue;
    } else {
      failed_ = true;
    }
  }
}

}  // namespace tallyrn
