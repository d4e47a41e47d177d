#pragma once

#include <cstdint>
#include <string_view>

namespace tallyrn {

// CRC-32 (the one of zip and PNG) of `bytes`.
uint32_t Crc32(std::string_view bytes);

}  // namespace tallyrn
