#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tallyrn::bench {

// The shops on the benchmark's roster, all of them Fast-Food shops.
inline constexpr int kShops = 255;

// A module for the benchmark: the roster's owners spread evenly over a host
// player file of `players` records, every one of them found; every fourth
// owner has neither bank nor gold, so that his day ends in debt. The host
// directory holds the host player file and `mails` mail files (for host
// positions 0 to mails-1), named as the run creates them ("player.dat",
// "Mail7.DAT") or, with `upper`, as a DOS program does ("PLAYER.DAT",
// "MAIL7.DAT").
struct ModuleShape {
  int players = 0;
  int mails = 0;
  bool upper = false;
};

// The host position of the owner of shop `shop` (from 0).
uint32_t OwnerPosition(const ModuleShape& shape, int shop);
// Whether shop `shop` (from 0, in roster order) runs into debt, and how
// many do.
bool Indebted(int shop);
int IndebtedShops();
std::string HostFileName(const ModuleShape& shape);
std::string MailFileName(const ModuleShape& shape, uint32_t position);

// Writes the module into the empty directory `dir`; its host directory is
// dir/HOST.
void MakeModule(const std::filesystem::path& dir, const ModuleShape& shape);

// Fills directory `dir` (created) with `count` empty mail files.
void MakeMailFiles(const std::filesystem::path& dir, const ModuleShape& shape, int count);

// A fresh directory below `base`, removed with all it holds when it goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::filesystem::path& base);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tallyrn::bench
