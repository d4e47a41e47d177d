#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace tallyrn {

struct CalendarDate {
  int year = 0;   // full year, four digits
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
  friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
  // Earlier dates order first: year, then month, then day.
  friend auto operator<=>(const CalendarDate&, const CalendarDate&) = default;
};

// The date as the run's record and journal write it: "2026-12-22".
std::string DateText(const CalendarDate& date);

struct TimeOfDay {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int hundredths = 0;
};

// Local calendar and time, waits, and a monotonic time for lock waits.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual CalendarDate Today() = 0;
  virtual TimeOfDay Now() = 0;
  // The local calendar date of a file time (seconds since the epoch).
  virtual CalendarDate LocalDateOf(int64_t epoch_seconds) = 0;
  virtual void WaitMs(int milliseconds) = 0;
  // Waits until `milliseconds` have passed since `since_micros` (of
  // MonotonicMicros): a wait whose start went on work done within it.
  virtual void WaitMsSince(int milliseconds, int64_t since_micros);
  // Microseconds on a clock that never jumps or restarts.
  virtual int64_t MonotonicMicros() = 0;
  // The time now, in seconds since the epoch, as file times are given.
  virtual int64_t EpochSeconds() = 0;
  // The same in microseconds, to set beside file times in nanoseconds.
  virtual int64_t EpochMicros() = 0;
  // The local time now in ISO 8601 with its offset from UTC
  // ("2026-12-22T04:00:01+01:00").
  virtual std::string Timestamp() = 0;
};

// A time (seconds since the epoch) as local time in ISO 8601 with its
// offset from UTC, as Clock::Timestamp gives the time now.
std::string LocalTimeText(int64_t epoch_seconds);

class RealClock : public Clock {
 public:
  CalendarDate Today() override;
  TimeOfDay Now() override;
  CalendarDate LocalDateOf(int64_t epoch_seconds) override;
  void WaitMs(int milliseconds) override;
  int64_t MonotonicMicros() override;
  int64_t EpochSeconds() override;
  int64_t EpochMicros() override;
  std::string Timestamp() override;
};

}  // namespace tallyrn
