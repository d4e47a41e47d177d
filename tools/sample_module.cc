// tallyrn-sample [--night] DIR: writes a sample module directory from the
// record layouts: the configuration, a roster, and the host game's player
// file in DIR/HOST. By default the roster is a tour of six special cases
// (the tests' module); --night writes an ordinary night of 30 players for
// `make demo`: most with a Fast-Food shop, some with shops of other kinds or
// none, a few new shops that run into debt (one already in the debt ledger),
// and one owner who has left the host game.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <string>
#include <tuple>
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
  // Wages beyond any day's takings are paid from gold in hand.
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

// One player of the ordinary night. `workers` earning workers (kinds 1 and 2
// in turn) are hired at `wage` with takings factor `factor`; `idle` more
// cost a wage and earn nothing yet. A `gold` below 0 keeps the player out
// of the host game.
// Whatever the draws, the three new shops (days 0) run into debt, their
// wages above a first day's largest takings, and every other shop pays in
// full, its bank and gold above its wages and the largest fixed costs.
struct NightPlayer {
  const char* handle;
  const char* name;
  const char* shop;
  uint8_t kind;
  uint16_t days;
  int workers;
  int idle;
  int32_t wage;
  uint8_t factor;
  int32_t gold;
  int32_t bank;
};

constexpr int32_t kNotInHostGame = -1;

// Roster order; the host file holds the same players in another order.
constexpr NightPlayer kNight[] = {
    {"Mirela", "Mirela Dask", "The Crusty Dragon", 1, 212, 5, 0, 1800, 40, 12000, 2400000},
    {"`4Red`7Fang", "Tovin Harl", "Fang's Fry House", 1, 87, 3, 0, 1500, 30, 800, 350000},
    {"oldbrann", "Brann Oakes", "", 0, 0, 0, 0, 0, 0, 3000, 0},
    {"Sable", "Sable Reth", "Sable's Skewers", 1, 143, 4, 1, 2200, 35, 4100, 910000},
    {"quill", "Ada Quillon", "Quill & Ink Scriptorium", 2, 55, 0, 0, 0, 0, 700, 120000},
    {"Dunmore", "Hob Dunmore", "Dunmore's Meat Pies", 1, 31, 2, 0, 1200, 25, 2500, 160000},
    {"Kestrel", "Ines Kestrel", "The Roost", 1, 9, 2, 0, 900, 20, 150, 140000},
    {"Grimsby", "Old Grimsby", "Grimsby's Gruel", 1, 0, 0, 5, 35000, 0, 1200, 0},
    {"`2Ivy", "Ivy Thorne", "Thorne & Thistle Teas", 1, 64, 3, 0, 1600, 30, 9000, 480000},
    {"Tamsin", "Tamsin Vale", "", 0, 0, 0, 0, 0, 0, 450, 2000},
    {"Corbin", "Corbin Hask", "Hask Armoury", 3, 120, 0, 0, 0, 0, 20000, 1500000},
    {"Perrin", "Perrin Loy", "The Hungry Halfling", 1, 301, 6, 0, 2500, 50, 30000, 5200000},
    {"Wren", "Wren Aldous", "Wren's Wraps", 1, 18, 2, 1, 1100, 20, 600, 130000},
    {"Magda", "Magda Crane", "Crane's Cauldron", 1, 0, 0, 5, 36000, 0, 3000, 500},
    {"Osric", "Osric Penn", "Penn's Potions", 2, 77, 0, 0, 0, 0, 6000, 330000},
    {"Halvard", "Halvard Stone", "Stonebake Ovens", 1, 158, 4, 0, 2000, 45, 15000, 1750000},
    {"Lys", "Lysandra Moor", "Moor's Morsels", 1, 46, 3, 0, 1400, 25, 2000, 210000},
    {"Bartho", "Bartholomew Fenn", "Fenn's Fishcakes", 1, 0, 0, 5, 34000, 0, 2500, 1000},
    {"Nim", "Nimue Ashby", "", 0, 0, 0, 0, 0, 0, 100, 0},
    {"Rook", "Rook Calder", "The Black Kettle", 1, 99, 3, 1, 1700, 35, 5000, 640000},
    {"Elowen", "Elowen Tate", "Tate's Tarts", 1, 25, 2, 0, 1000, 30, 1300, 135000},
    {"Fitch", "Fitch Morrow", "Morrow's Maps", 4, 12, 0, 0, 0, 0, 900, 45000},
    {"Gideon", "Gideon Salt", "Salt & Pepper", 1, 189, 5, 0, 2100, 40, 22000, 2900000},
    {"Petra", "Petra Voss", "Voss Noodle Bar", 1, 71, 3, 0, 1500, 30, 4000, 400000},
    {"Jory", "Jory Quint", "Quint's Quick Bites", 1, 14, 2, 0, 950, 20, 300, 130000},
    {"Aldric", "Aldric Bell", "The Bell & Bun", 1, 260, 5, 1, 2300, 45, 18000, 3800000},
    {"Mab", "Mab Holloway", "Holloway Hot Pots", 1, 37, 2, 0, 1300, 30, 2200, 145000},
    {"Thessaly", "Thessaly Rune", "Rune's Roasts", 1, 122, 4, 0, 1900, 35, 7000, 1100000},
    // This owner has left the host game; the shop is still on the roster.
    {"Corwin", "Corwin Ashe", "Ashe's Ale & Eats", 1, 40, 2, 0, 1200, 30, kNotInHostGame, 0},
    {"Ulla", "Ulla Brandt", "", 0, 0, 0, 0, 0, 0, 1500, 8000},
};

ShopPlayerRec NightRosterRecord(const NightPlayer& p) {
  ShopPlayerRec rec = Player(p.handle, p.name, p.kind != 0, p.shop, p.kind, p.days);
  int slot = 1;
  for (int i = 0; i < p.workers; ++i) rec.SetWorker(slot++, Worker(i % 2 + 1, p.wage, p.factor));
  for (int i = 0; i < p.idle; ++i) rec.SetWorker(slot++, Worker(0, p.wage, 0));
  for (; slot <= 20; ++slot) rec.SetWorker(slot, Worker(0, 0, 0));
  return rec;
}

std::string NightRoster() {
  std::string image;
  for (const NightPlayer& p : kNight) image += ImageOf(NightRosterRecord(p));
  return image;
}

// The host game names its players by handle, in upper case as often as not,
// and knows players the module does not (the sysop, players without a
// record there).
std::string NightHostPlayers() {
  static_assert(std::size(kNight) % 2 == 0, "the host file swaps the roster's players in pairs");
  std::vector<HostPlayerRec> players = {Host("Sysop", 5000, 100000), Host("Vagrant Joe", 12, 0)};
  for (size_t i = 0; i < std::size(kNight); ++i) {
    // The players are swapped in pairs, so that host positions differ from
    // roster positions.
    const NightPlayer& p = kNight[i ^ 1];
    if (p.gold == kNotInHostGame) continue;
    std::string name = p.handle;
    if (i % 3 == 0) {
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    players.push_back(Host(name, p.gold, p.bank));
  }
  return ImageOf(players);
}

// Magda owes from an earlier shop and runs into debt again tonight; Wren's
// old debt stays as it is.
std::string NightLedger() {
  std::string image;
  for (auto [name, handle, amount] : {std::tuple{"Magda Crane", "Magda", 182500},
                                      std::tuple{"Wren Aldous", "Wren", 41000}}) {
    tallyrn::DebtRecord debt;
    debt.SetUserName(name);
    debt.SetHandle(handle);
    debt.SetAmount(amount);
    image += ImageOf(debt);
  }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr const char* kUsage = "usage: tallyrn-sample [--night] DIR\n";
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const bool night = argc == 3 && std::string(argv[1]) == "--night";
  // An option it does not know is no directory to write a module into.
  if (argc != 2 + night || argv[argc - 1][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string dir = argv[argc - 1];
  for (const std::string& d : {dir, dir + "/DATA", dir + "/HOST"}) {
    if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
      std::perror(d.c_str());
      return 1;
    }
  }
  ShopConfig config;
  config.SetGamePath("HOST\\");
  bool ok = WriteFile(dir + "/DATA/SHOP.CFG", ImageOf(config)) &&
            WriteFile(dir + "/DATA/PLAYER.DAT", night ? NightRoster() : Roster()) &&
            WriteFile(dir + "/HOST/player.dat", night ? NightHostPlayers() : HostPlayers()) &&
            (!night || WriteFile(dir + "/DATA/MINUS.DAT", NightLedger()));
  unlink((dir + "/LASTTIME.DAT").c_str());
  return ok ? 0 : 1;
}
