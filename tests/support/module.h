#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "economy/records.h"
#include "platform/record_image.h"

namespace tallyrn::testing {

// A directory under the system's temporary directory, removed with all it
// holds when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, const std::string& bytes);

// A roster record with the given identity and shop.
ShopPlayerRec MakeShop(const std::string& handle, const std::string& name, uint8_t kind,
                       const std::string& shop_name = "Burger Barn", uint8_t has_shop = 1);

// Empties every worker slot of each record: shops that pay no wages.
void DismissWorkers(std::vector<ShopPlayerRec>& roster);

// Fills every byte of `bytes` from `seed`, so that carried bytes are not zero.
template <size_t N>
void FillNoise(std::array<uint8_t, N>& bytes, uint32_t seed) {
  for (size_t i = 0; i < N; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = static_cast<uint8_t>(seed >> 16);
  }
}

}  // namespace tallyrn::testing
