/*
 * Simulated time for tests: a wait is recorded and moves a microsecond count, running the actions
 * that fall due, while the printed timestamp comes from separate date and time fields.
 */
#include "support/fake_clock.h"

#include <cstdio>
#include <ctime>

namespace tallyrn::testing {

void FakeClock::WaitMs(int milliseconds) {
  waits.push_back(milliseconds);
  if (on_wait) on_wait(milliseconds);
  Pass(milliseconds);
}

void FakeClock::Pass(int milliseconds) {
  micros_ += static_cast<int64_t>(milliseconds) * 1000;
  while (!actions_.empty() && actions_.begin()->first <= micros_) {
    auto action = std::move(actions_.begin()->second);
    // Erased before it runs, so an action that itself passes time cannot be run twice.
    actions_.erase(actions_.begin());
    action();
  }
}

std::string FakeClock::Timestamp() {
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", today.year, today.month, today.day,
                now.hours, now.minutes, now.seconds);
  return text;
}

std::vector<int> FakeClock::LongWaits() const {
  std::vector<int> long_waits;
  for (int w : waits) {
    // A 10 ms wait is left out, 11 ms kept.
    if (w > 10) long_waits.push_back(w);
  }
  return long_waits;
}

CalendarDate Tomorrow() { return RealClock().LocalDateOf(std::time(nullptr) + 24 * 60 * 60); }

}  // namespace tallyrn::testing
