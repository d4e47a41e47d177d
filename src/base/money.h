#pragma once

#include <algorithm>
#include <cstdint>

namespace tallyrn {

// An amount worked out in 64 bits, kept within the signed 32-bit range of
// the stored fields instead of wrapping around.
inline int32_t KeepInRange(int64_t amount) {
  return static_cast<int32_t>(std::clamp<int64_t>(amount, INT32_MIN, INT32_MAX));
}

}  // namespace tallyrn
