#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/counted_string.h"

namespace tallyrn {

// Little-endian fields and counted strings at explicit offsets of a
// record's byte image. Nothing outside the field is touched.

inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline int32_t GetI32(const uint8_t* p) {
  uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  return static_cast<int32_t>(u);
}

inline uint32_t GetU32(const uint8_t* p) { return static_cast<uint32_t>(GetI32(p)); }

inline uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void PutI32(uint8_t* p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The counted string at `p`: its length byte, then that many characters,
// at most `capacity` of them.
inline CountedString GetCounted(const uint8_t* p, size_t capacity) {
  size_t n = p[0] < capacity ? p[0] : capacity;
  return CountedString(std::string_view(reinterpret_cast<const char*>(p + 1), n));
}

// Stores the first `capacity` characters of `s` at `p`; the bytes after
// the stored characters keep what they held.
inline void PutCounted(uint8_t* p, size_t capacity, const CountedString& s) {
  CountedString kept = s.Stored(capacity);
  p[0] = static_cast<uint8_t>(kept.length());
  std::memcpy(p + 1, kept.str().data(), kept.length());
}

// Bytes as lower-case hex digits, two a byte: the run's own text files (its
// journal, its lock) hold strings this way.
std::string HexOf(std::string_view bytes);
// The bytes of `hex`; none when it is not an even run of hex digits.
std::optional<std::string> FromHex(std::string_view hex);

}  // namespace tallyrn
