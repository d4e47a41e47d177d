/*
 * Packs a time of day into one seed: 23:59:59.99 gives 8639999.
 */
#include "platform/random.h"

namespace tallyrn {

uint32_t SeedFromTimeOfDay(const TimeOfDay& t) {
  return static_cast<uint32_t>(((t.hours * 60 + t.minutes) * 60 + t.seconds) * 100 + t.hundredths);
}

}  // namespace tallyrn
