#pragma once

#include <array>
#include <cstdint>

#include "platform/coding.h"

namespace tallyrn {

// A record of the host game's player file: 236 bytes, held whole so that
// every byte but `Gold` and `Bank` goes back as it was read.
struct HostPlayerRec {
  static constexpr size_t kSize = 236;
  std::array<uint8_t, kSize> bytes{};

  // The player's name: its length byte and that many characters, as far as
  // the record reaches.
  CountedString Name() const { return GetCounted(&bytes[0], kSize - 1); }
  int32_t Gold() const { return GetI32(&bytes[109]); }
  int32_t Bank() const { return GetI32(&bytes[113]); }

  void SetName(const CountedString& s) { PutCounted(&bytes[0], kSize - 1, s); }
  void SetGold(int32_t v) { PutI32(&bytes[109], v); }
  void SetBank(int32_t v) { PutI32(&bytes[113], v); }
};

}  // namespace tallyrn
