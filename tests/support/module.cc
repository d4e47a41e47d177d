/*
 * Gives tests a temporary directory of their own, whole-file reads and writes, and ready-made
 * roster records. The directory's name is settled in the constructor and its contents go with the
 * destructor, so paths taken from it are good only while the object lives.
 */
#include "support/module.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tallyrn::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tallyrn-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs the string's own buffer.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away its own rights to the directory, which would stop the removal.
  // Errors go to ec, so the destructor does not throw over them.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

ShopPlayerRec MakeShop(const std::string& handle, const std::string& name, uint8_t kind,
                       const std::string& shop_name, uint8_t has_shop) {
  ShopPlayerRec rec;
  rec.SetHandle(handle);
  rec.SetUserName(name);
  rec.SetHasShop(has_shop);
  rec.SetShopName(shop_name);
  rec.SetShopKind(kind);
  return rec;
}

void DismissWorkers(std::vector<ShopPlayerRec>& roster) {
  for (ShopPlayerRec& rec : roster) {
    // Slots count from 1, and each changed slot has to be stored back.
    for (int i = 1; i <= ShopPlayerRec::kWorkerSlots; ++i) {
      WorkerSlot slot = rec.Worker(i);
      slot.SetWorkerKind(0);
      slot.SetWage(0);
      rec.SetWorker(i, slot);
    }
  }
}

}  // namespace tallyrn::testing
