#pragma once

#include <cstdint>
#include <random>

#include "platform/clock.h"

namespace tallyrn {

// The run's one pseudo-random generator.
class Random {
 public:
  virtual ~Random() = default;
  virtual void Seed(uint32_t seed) = 0;
  // An integer drawn uniformly from 0 to n - 1 (n >= 1).
  virtual int32_t Draw(int32_t n) = 0;
};

class RealRandom : public Random {
 public:
  void Seed(uint32_t seed) override { engine_.seed(seed); }
  int32_t Draw(int32_t n) override {
    // The distribution rejects the excess, so a modulo adds no bias.
    return std::uniform_int_distribution<int32_t>(0, n - 1)(engine_);
  }

 private:
  std::mt19937 engine_;
};

// The seed of a run from the time of day: hundredths since midnight.
uint32_t SeedFromTimeOfDay(const TimeOfDay& t);

}  // namespace tallyrn
