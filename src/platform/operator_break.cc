#include "platform/operator_break.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

namespace tallyrn {
namespace {

volatile sig_atomic_t g_break_pending = 0;
volatile sig_atomic_t g_break_from_key = 0;
struct sigaction g_old_int;
struct sigaction g_old_term;
struct sigaction g_old_hangup;

void OnBreak(int signal_number, siginfo_t* info, void*) {
  // The terminal's interrupt key comes from the kernel; kill(1) and a
  // scheduler's stop come from a process.
  if (!g_break_pending) g_break_from_key = signal_number == SIGINT && info != nullptr && info->si_code == SI_KERNEL;
  g_break_pending = 1;
}

}  // namespace

SignalBreakSource::SignalBreakSource() {
  struct sigaction sa {};
  sa.sa_sigaction = OnBreak;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_SIGINFO;  // waits and file calls go on; the break acts at a line end
  sigaction(SIGINT, &sa, &g_old_int);
  sigaction(SIGTERM, &sa, &g_old_term);
  // A hang-up of a run without a terminal (the login or job that started
  // it went away) is a break too, unless the run was started to ignore it
  // (nohup). The live screen takes it over on a terminal: there it ends
  // only the drawing.
  sigaction(SIGHUP, nullptr, &g_old_hangup);
  if (g_old_hangup.sa_handler != SIG_IGN) sigaction(SIGHUP, &sa, nullptr);
}

SignalBreakSource::~SignalBreakSource() {
  sigaction(SIGINT, &g_old_int, nullptr);
  sigaction(SIGTERM, &g_old_term, nullptr);
  sigaction(SIGHUP, &g_old_hangup, nullptr);
}

bool SignalBreakSource::Pending() { return g_break_pending != 0; }

bool SignalBreakSource::FromKey() { return g_break_from_key != 0; }

void SignalBreakSource::DiscardInput() {
  if (isatty(STDIN_FILENO)) tcflush(STDIN_FILENO, TCIFLUSH);
}

}  // namespace tallyrn
