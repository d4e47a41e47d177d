#pragma once

#include <cstdint>

namespace tallyrn {

struct Context;
struct OpenFile;
struct RunState;

// The day of the Fast-Food shop in `state.current`, record k (from 1) of
// the roster.
void RunFastFoodDay(Context& ctx, RunState& state, OpenFile& roster, uint64_t k);

}  // namespace tallyrn
