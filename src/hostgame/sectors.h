#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace tallyrn {

// A write reaches the disk sector by sector (512 bytes of the file): a stop
// or a power cut tears one only at the file's sector boundaries, and an
// append may arrive as its new length with zeros where its data has not.
inline constexpr uint64_t kSectorBytes = 512;

// Where the piece of bytes that starts `at` bytes past file offset `offset`
// ends, counted from `offset` like `at`: at the next sector boundary of the
// file, or at `size` if that comes first.
inline uint64_t SectorPieceEnd(uint64_t offset, uint64_t at, uint64_t size) {
  return std::min(size, (offset + at) / kSectorBytes * kSectorBytes + kSectorBytes - offset);
}

// Whether `bytes` are all zeros, as a sector that never arrived reads.
inline bool AllZero(std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; }

}  // namespace tallyrn
