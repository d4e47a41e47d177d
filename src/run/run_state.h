#pragma once

#include <cstdint>

#include "economy/records.h"
#include "run/shop_config.h"

namespace tallyrn {

// The run's working records, zero-filled at start and each overwritten by
// the next record that needs it.
struct RunState {
  ShopConfig config;
  ShopPlayerRec current;
};

}  // namespace tallyrn
