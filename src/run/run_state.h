#pragma once

#include "economy/records.h"
#include "economy/settlement.h"
#include "run/shop_config.h"

namespace tallyrn {

// The run's working records, zero-filled at start and each overwritten by
// the next record that needs it.
struct RunState {
  ShopConfig config;
  ShopPlayerRec current;
  ShopDay day;
  DebtRecord new_debt;
  DebtRecord old_debt;
};

}  // namespace tallyrn
