#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "platform/random.h"

namespace tallyrn::testing {

// Returns scripted values, and records each draw's bound. When the script
// runs out it draws 0.
class ScriptedRandom : public Random {
 public:
  std::deque<int32_t> script;
  std::vector<int32_t> bounds;  // the n of every draw, in order
  bool seeded = false;

  void Seed(uint32_t) override { seeded = true; }
  int32_t Draw(int32_t n) override {
    bounds.push_back(n);
    if (script.empty()) return 0;
    int32_t v = script.front();
    script.pop_front();
    return v;
  }
};

}  // namespace tallyrn::testing
