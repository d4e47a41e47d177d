/*
 * Writes a made-up module to disk for the benchmark and takes it away again. MakeModule fills DATA
 * with a config and a roster, and HOST with the host player file and the mail files, in an empty
 * directory that ScratchDir can supply. The position and file-name functions hold the rules the
 * module is built by, and the measuring code uses the same ones to find the files and tell the
 * shops apart.
 */
#include "bench_module.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "economy/records.h"
#include "platform/record_image.h"
#include "run/shop_config.h"
#include "support/harness.h"
#include "support/module.h"

namespace tallyrn::bench {
namespace {

// A file of `bytes`, written with plain calls: a hundred thousand of them
// go by quickly.
void PutFile(const std::filesystem::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A short write counts as a failure too.
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::close(fd) != 0) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace

uint32_t OwnerPosition(const ModuleShape& shape, int shop) {
  // Widened to 64 bits because the product can pass an int: 254 * 10000000 does. With 300 players
  // shop 254 gets 254 * 300 / 255 = 298; from 255 players up no two shops share an owner.
  return static_cast<uint32_t>(static_cast<int64_t>(shop) * shape.players / kShops);
}

bool Indebted(int shop) { return shop % 4 == 0; }

int IndebtedShops() {
  int n = 0;
  for (int shop = 0; shop < kShops; ++shop) n += Indebted(shop) ? 1 : 0;
  return n;
}

std::string HostFileName(const ModuleShape& shape) { return shape.upper ? "PLAYER.DAT" : "player.dat"; }

std::string MailFileName(const ModuleShape& shape, uint32_t position) {
  return (shape.upper ? "MAIL" : "Mail") + std::to_string(position) + ".DAT";
}

void MakeMailFiles(const std::filesystem::path& dir, const ModuleShape& shape, int count) {
  std::filesystem::create_directories(dir);
  for (int i = 0; i < count; ++i) PutFile(dir / MailFileName(shape, static_cast<uint32_t>(i)), "\r\n");
}

void MakeModule(const std::filesystem::path& dir, const ModuleShape& shape) {
  std::filesystem::create_directories(dir / "DATA");
  PutFile(dir / "tallyrn", "");
  ShopConfig config;
  config.SetGamePath("HOST\\");
  PutFile(dir / "DATA" / "SHOP.CFG", ImageOf(config));

  std::vector<HostPlayerRec> hosts;
  hosts.reserve(static_cast<size_t>(shape.players));
  for (int i = 0; i < shape.players; ++i) {
    hosts.push_back(testing::MakeHost("player" + std::to_string(i), 100, 10000000, static_cast<uint32_t>(i) + 1));
  }
  std::vector<ShopPlayerRec> roster;
  for (int shop = 0; shop < kShops; ++shop) {
    const uint32_t owner = OwnerPosition(shape, shop);
    roster.push_back(testing::MakeShop("Player" + std::to_string(owner), "Owner " + std::to_string(shop), 1));
    if (Indebted(shop)) {
      // The debt is put into the host records, so the host file has to be written after this loop.
      hosts[owner].SetGold(0);
      hosts[owner].SetBank(0);
    }
  }
  PutFile(dir / "DATA" / "PLAYER.DAT", ImageOf(roster));
  MakeMailFiles(dir / "HOST", shape, shape.mails);
  PutFile(dir / "HOST" / HostFileName(shape), ImageOf(hosts));
}

ScratchDir::ScratchDir(const std::filesystem::path& base) {
  std::string pattern = (base / "tallyrn-bench-XXXXXX").string();
  // mkdtemp puts the real name over the X's in `pattern` itself.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory in " + base.string());
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // With an error code remove_all reports a failure instead of throwing a filesystem_error, which
  // must not leave a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace tallyrn::bench
