// tallyrn-sample DIR: writes a sample module directory for `make demo`,
// from the record layouts: the configuration, a roster of several players,
// and the host game's player file in DIR/HOST.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "economy/records.h"
#include "hostgame/host_records.h"
#include "platform/record_image.h"
#include "run/shop_config.h"

namespace {

using tallyrn::HostPlayerRec;
using tallyrn::ShopConfig;
using tallyrn::ShopPlayerRec;
using tallyrn::WorkerSlot;

bool WriteFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    return false;
  }
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (close(fd) != 0 || !ok) {
    std::perror(path.c_str());
    return false;
  }
  return true;
}

WorkerSlot Worker(uint8_t kind, int32_t wage, uint8_t factor) {
  WorkerSlot slot;
  for (size_t i = 0; i < 22; ++i) slot.bytes[i] = static_cast<uint8_t>('a' + i);  // the module's own bytes
  slot.SetWorkerKind(kind);
  slot.SetWage(wage);
  slot.SetFactorA(factor);
  slot.SetFactorB(factor);
  slot.SetFactorC(factor);
  return slot;
}

ShopPlayerRec Player(const std::string& handle, const std::string& name, uint8_t has_shop,
                     const std::string& shop, uint8_t kind, uint16_t days) {
  ShopPlayerRec rec;
  rec.SetHandle(handle);
  rec.SetUserName(name);
  rec.SetHasShop(has_shop);
  rec.SetShopName(shop);
  rec.SetShopKind(kind);
  rec.SetDayCount(days);
  return rec;
}

HostPlayerRec Host(const std::string& name, int32_t gold, int32_t bank) {
  HostPlayerRec rec;
  for (size_t i = 0; i < HostPlayerRec::kSize; ++i) rec.bytes[i] = static_cast<uint8_t>(i * 7);
  rec.SetName(name);
  rec.SetGold(gold);
  rec.SetBank(bank);
  return rec;
}

std::string Roster() {
  std::string image;
  // Rich: the bank pays everything.
  ShopPlayerRec rich = Player("`2Baron", "Baron Vell", 1, "The Golden Griddle", 1, 41);
  rich.SetWorker(1, Worker(1, 1500, 40));
  rich.SetWorker(2, Worker(2, 1200, 30));
  image += ImageOf(rich);
  image += ImageOf(Player("wanderer", "Ilse Marr", 0, "", 0, 0));
  // Wages beyond any day's takings: paid from gold in hand.
  ShopPlayerRec thrifty = Player("Thrifty", "Odo Pell", 0, "Odo's Fried Things", 1, 0);
  for (int i = 1; i <= 20; ++i) thrifty.SetWorker(i, Worker(i <= 2 ? i : 0, 40000, 1));
  image += ImageOf(thrifty);
  image += ImageOf(Player("smith", "Garrow", 1,
                       "Garrow's Armoury and Smithy, Purveyors of Fine Blades, Sturdy Shields "
                       "and Helms for the Discerning Adventurer",
                       2, 12));
  // Too little money: the rest becomes a debt.
  ShopPlayerRec poor = Player("lucky", "Lucky Tam", 1, "Tam's Pies", 1, 0);
  for (int i = 1; i <= 20; ++i) poor.SetWorker(i, Worker(0, 40000, 0));
  image += ImageOf(poor);
  // An owner the host game does not know.
  image += ImageOf(Player("ghost", "Nobody", 1, "Empty Stall", 1, 9));
  return image;
}

std::string HostPlayers() {
  std::string image;
  image += ImageOf(Host("Sysop", 500, 0));
  image += ImageOf(Host("`2BARON", 3000, 2500000));
  image += ImageOf(Host("THRIFTY", 1500000, 0));
  image += ImageOf(Host("Lucky", 100, 50));
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tallyrn-sample DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (const std::string& d : {dir, dir + "/DATA", dir + "/HOST"}) {
    if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
      std::perror(d.c_str());
      return 1;
    }
  }
  ShopConfig config;
  config.SetGamePath("HOST\\");
  bool ok = WriteFile(dir + "/DATA/SHOP.CFG", ImageOf(config)) &&
            WriteFile(dir + "/DATA/PLAYER.DAT", Roster()) &&
            WriteFile(dir + "/HOST/player.dat", HostPlayers());
  unlink((dir + "/LASTTIME.DAT").c_str());
  return ok ? 0 : 1;
}
