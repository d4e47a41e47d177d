#include "run/fast_food_day.h"

namespace tallyrn {

void RunFastFoodDay(Context&, RunState&, OpenFile&, uint64_t) {
  // Settlement, debt, mail and the write-backs slot in here, in that order.
}

}  // namespace tallyrn
