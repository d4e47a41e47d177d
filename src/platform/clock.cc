#include "platform/clock.h"

#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

namespace tallyrn {

CalendarDate RealClock::LocalDateOf(int64_t epoch_seconds) {
  time_t t = static_cast<time_t>(epoch_seconds);
  struct tm local {};
  localtime_r(&t, &local);
  return CalendarDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

CalendarDate RealClock::Today() { return LocalDateOf(time(nullptr)); }

TimeOfDay RealClock::Now() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  time_t t = tv.tv_sec;
  struct tm local {};
  localtime_r(&t, &local);
  return TimeOfDay{local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 10000)};
}

void RealClock::WaitMs(int milliseconds) {
  struct timespec left {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  // A signal (the operator break) must not shorten the wait.
  while (nanosleep(&left, &left) < 0 && errno == EINTR) {
  }
}

void Clock::WaitMsSince(int milliseconds, int64_t since_micros) {
  const int64_t spent_ms = (MonotonicMicros() - since_micros) / 1000;
  if (spent_ms < milliseconds) WaitMs(static_cast<int>(milliseconds - spent_ms));
}

int64_t RealClock::MonotonicMicros() {
  struct timespec now {};
  // The boot clock goes on while the machine sleeps, as other machines'
  // clocks do: a run's lock that another node may take as stale after a
  // time of its clock is then known here to be that old.
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int64_t RealClock::EpochSeconds() { return static_cast<int64_t>(time(nullptr)); }

int64_t RealClock::EpochMicros() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

}  // namespace tallyrn

namespace tallyrn {

std::string RealClock::Timestamp() { return LocalTimeText(time(nullptr)); }

std::string DateText(const CalendarDate& date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", date.year, date.month, date.day);
  return text;
}

std::string LocalTimeText(int64_t epoch_seconds) {
  const time_t t = static_cast<time_t>(epoch_seconds);
  struct tm local {};
  localtime_r(&t, &local);
  char text[40];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  char zone[32];
  snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return std::string(text) + zone;
}

}  // namespace tallyrn
