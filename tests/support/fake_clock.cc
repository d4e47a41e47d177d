#include "support/fake_clock.h"

namespace tallyrn::testing {

void FakeClock::WaitMs(int milliseconds) {
  waits.push_back(milliseconds);
  if (on_wait) on_wait(milliseconds);
  micros_ += static_cast<int64_t>(milliseconds) * 1000;
  while (!actions_.empty() && actions_.begin()->first <= micros_) {
    auto action = std::move(actions_.begin()->second);
    actions_.erase(actions_.begin());
    action();
  }
}

std::vector<int> FakeClock::LongWaits() const {
  std::vector<int> long_waits;
  for (int w : waits) {
    if (w > 1) long_waits.push_back(w);
  }
  return long_waits;
}

}  // namespace tallyrn::testing
