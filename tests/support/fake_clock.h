#pragma once

#include <functional>
#include <map>
#include <vector>

#include "platform/clock.h"

namespace tallyrn::testing {

// A clock that never sleeps: waits are recorded and move its monotonic
// time on. Actions can be scheduled at a monotonic time, to play another
// program that acts while the run waits.
class FakeClock : public Clock {
 public:
  // Today's real date, so that files written by the test count as today's.
  CalendarDate today = RealClock().Today();
  TimeOfDay now{3, 0, 0, 0};
  std::vector<int> waits;  // every wait, in milliseconds
  // Called at the start of every wait, to look at the screen mid-run.
  std::function<void(int milliseconds)> on_wait;

  CalendarDate Today() override { return today; }
  TimeOfDay Now() override { return now; }
  CalendarDate LocalDateOf(int64_t epoch_seconds) override { return real_.LocalDateOf(epoch_seconds); }
  void WaitMs(int milliseconds) override;
  int64_t MonotonicMicros() override { return micros_; }
  // The real time when the clock was made, moved on by the waits.
  int64_t EpochSeconds() override { return epoch_at_start_ + (micros_ - 1000000) / 1000000; }
  int64_t EpochMicros() override { return epoch_at_start_ * 1000000 + micros_ - 1000000; }
  // Today's date at `now`, in UTC, whatever the waits.
  std::string Timestamp() override;

  // Moves the time on by `milliseconds` and runs the actions due, as time
  // spent in a call other than a wait does (a wait for a directory's change).
  void Pass(int milliseconds);
  // Runs `action` once the monotonic time reaches `at_micros`.
  void At(int64_t at_micros, std::function<void()> action) { actions_.emplace(at_micros, std::move(action)); }
  // The waits other than the pauses of a lock wait (at most 10 ms).
  std::vector<int> LongWaits() const;

 private:
  RealClock real_;
  int64_t micros_ = 1000000;
  int64_t epoch_at_start_ = real_.EpochSeconds();
  std::multimap<int64_t, std::function<void()>> actions_;
};

// The date after today on this machine's clock, as a clock a day ahead of
// it has it.
CalendarDate Tomorrow();

}  // namespace tallyrn::testing
