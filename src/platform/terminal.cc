#include "platform/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace tallyrn {
namespace {

// What a fatal signal sends a terminal drawn in colour: the attributes reset.
constexpr std::string_view kResetAttributes = "\x1b[0m";

// The state that signal handlers share with the TerminalDevice. They touch
// nothing else; the device blocks the stop and continue signals while it
// changes it.
volatile sig_atomic_t g_hung_up = 0;
volatile sig_atomic_t g_quiet_wanted = 0;   // a device is held
volatile sig_atomic_t g_modes_changed = 0;  // the quiet modes are set, g_saved_modes valid
volatile sig_atomic_t g_continued = 0;      // set on a continue: the terminal may show anything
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
  g_continued = 1;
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

}  // namespace

TerminalDevice::TerminalDevice(bool reset_colour_on_fatal) {
  g_hung_up = 0;
  g_continued = 0;
  g_reset_on_fatal = reset_colour_on_fatal ? 1 : 0;
  CatchSignals();
  WithStopsHeld([] {
    g_quiet_wanted = 1;
    SetQuietModes();
  });
}

TerminalDevice::~TerminalDevice() {
  EndQuietModes();
  ReleaseSignals();
}

std::optional<TerminalSize> TerminalDevice::Size() const {
  struct winsize size {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return std::nullopt;
  return TerminalSize{size.ws_col, size.ws_row};
}

bool TerminalDevice::TakeContinued() {
  if (g_continued == 0) return false;
  g_continued = 0;
  return true;
}

void TerminalDevice::EndQuietModes() {
  WithStopsHeld([] {
    g_quiet_wanted = 0;
    RestoreModes();
  });
}

bool TerminalDevice::Writable() const { return !hung_up_ && write_error_ == 0 && g_hung_up == 0; }

void TerminalDevice::Write(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size() && Writable()) {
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
