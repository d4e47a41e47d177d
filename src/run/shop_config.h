#pragma once

#include <array>
#include <cstdint>

#include "platform/coding.h"

namespace tallyrn {

// The single 449-byte record of DATA\SHOP.CFG. Only `GamePath` is read.
struct ShopConfig {
  static constexpr size_t kSize = 449;
  std::array<uint8_t, kSize> bytes{};

  // The directory prefix of the host game's files, joined to file names as
  // it stands.
  CountedString GamePath() const { return GetCounted(bytes.data(), 255); }
  void SetGamePath(const CountedString& path) { PutCounted(bytes.data(), 255, path); }
};

}  // namespace tallyrn
