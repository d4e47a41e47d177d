// tallyrn_fuzz_seeds SAMPLE_MODULE CORPUS: writes the seed corpus of the
// fuzz targets, CORPUS/run from the files of a sample module (as
// tallyrn-sample writes it) with the cases the tests cover, and CORPUS/units.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "economy/records.h"
#include "hostgame/host_records.h"
#include "module_input.h"
#include "platform/record_image.h"
#include "run/shop_config.h"

namespace {

namespace fs = std::filesystem;
using tallyrn::fuzz::ModuleInput;
using namespace tallyrn::fuzz;
using namespace std::string_literals;

// A file that cannot be opened reads as an empty string, without an error.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces a seed of the same name from an earlier run. The directory must exist, as ofstream
// makes none.
void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Draws that vary: a byte pattern long enough for a few shops' days.
std::string Draws() {
  std::string draws;
  // The first four bytes are 11, 48, 85 and 122, which the run target's InputRandom joins to
  // 0x0B30557A. The 400 bytes make 100 draws; after them it draws 0.
  for (int i = 0; i < 400; ++i) draws += static_cast<char>((i * 37 + 11) & 0xFF);
  return draws;
}

// Builds one module from the sample and derives the other seeds from it, so a seed differs from
// demo by its own change alone.
std::vector<std::pair<std::string, ModuleInput>> RunSeeds(const fs::path& sample) {
  ModuleInput demo;
  demo.roster = Read(sample / "DATA" / "PLAYER.DAT");
  demo.host = Read(sample / "HOST" / "player.dat");
  tallyrn::ShopConfig config;
  const std::string config_bytes = Read(sample / "DATA" / "SHOP.CFG");
  // Bounded by the smaller size, so neither a short file nor a long one is read or written past
  // its end.
  std::copy_n(config_bytes.begin(), std::min(config_bytes.size(), config.bytes.size()), config.bytes.begin());
  demo.game_path = config.GamePath().str();
  // game_path carries the path by itself, so the first 256 bytes are left out here. substr throws
  // when the sample's SHOP.CFG is shorter than that or missing.
  demo.config = config_bytes.substr(256);
  demo.random = Draws();

  std::vector<std::pair<std::string, ModuleInput>> seeds;
  auto add = [&](const std::string& name, auto change) {
    ModuleInput input = demo;
    change(input);
    seeds.emplace_back(name, input);
  };
  add("demo", [](ModuleInput&) {});
  add("already-run-today", [](ModuleInput& in) { in.Set(kLastTimeMode, 1); });
  add("same-stamp-yesterday", [](ModuleInput& in) { in.Set(kLastTimeMode, 3); });
  add("stamp-then-junk", [](ModuleInput& in) {
    in.Set(kLastTimeMode, 2);
    in.last_time = "junk\r\n";
  });
  add("no-program-file", [](ModuleInput& in) { in.Set(kProgramFile, 3); });
  add("program-file-a-directory", [](ModuleInput& in) { in.Set(kProgramFile, 4); });
  add("program-as-exe", [](ModuleInput& in) { in.Set(kProgramFile, 2); });
  add("drive-c", [](ModuleInput& in) { in.Set(kGamePathMode, 2); });
  add("drive-unmapped", [](ModuleInput& in) { in.Set(kGamePathMode, 3); });
  add("absolute-game-path", [](ModuleInput& in) { in.Set(kGamePathMode, 1); });
  add("spellings", [](ModuleInput& in) {
    in.Set(kDataSpelling, 1);
    in.Set(kRosterSpelling, 2);
    in.Set(kLedgerSpelling, 1);
    in.Set(kHostSpelling, 3);
  });
  add("no-config", [](ModuleInput& in) { in.Set(kConfigMode, 2); });
  add("short-config", [](ModuleInput& in) {
    in.Set(kConfigMode, 1);
    in.config = std::string(448, 'x');
  });
  // reset means no roster at all, while the empty-roster seed has one of zero bytes.
  add("no-roster", [](ModuleInput& in) { in.roster.reset(); });
  add("no-data", [](ModuleInput& in) { in.Set(kDataSpelling, 3); });
  add("empty-roster", [](ModuleInput& in) { in.roster = ""; });
  add("partial-roster-record", [](ModuleInput& in) { *in.roster += std::string(100, 'p'); });
  add("partial-host-record", [](ModuleInput& in) { *in.host += std::string(17, 'h'); });
  // If the run writes the second entry again, CheckLedger wants an amount above 1234 and Carried
  // still 3.
  add("ledger-with-debt", [](ModuleInput& in) {
    tallyrn::DebtRecord debt = tallyrn::DebtRecord::Default();
    std::string ledger = tallyrn::ImageOf(debt);
    debt.SetUserName("Lucky Tam");
    debt.SetHandle("LUCKY");
    debt.SetAmount(1234);
    debt.SetCarried(3);
    ledger += tallyrn::ImageOf(debt);
    in.ledger = ledger;
  });
  add("empty-ledger", [](ModuleInput& in) { in.ledger = ""; });
  add("partial-ledger", [](ModuleInput& in) { in.ledger = std::string(200, 'l'); });
  add("mail-with-end-of-file", [](ModuleInput& in) {
    in.Set(kMailIndex, 3);
    // The literal is split because a hex escape takes in every hex digit after it, and the a and f
    // of "after" are hex digits. The mark is at offset 10, so CheckMail wants the first 10 bytes
    // kept.
    in.mail = "old mail\r\n\x1a" "after the end";
  });
  add("mail-spelled-upper", [](ModuleInput& in) {
    in.Set(kMailIndex, 1);
    in.Set(kMailSpelling, 1);
    in.mail = "earlier statement\r\n";
  });
  add("stale-locks", [](ModuleInput& in) { in.Set(kLeftovers, 1 | 4 | 8 | 16 | 32); });
  add("stale-locks-lower-case", [](ModuleInput& in) { in.Set(kLeftovers, 2 | 8 | 64); });
  // The run target presses the break at the fifth wait.
  add("break-during-the-pass", [](ModuleInput& in) { in.Set(kBreakAtWait, 5); });
  // As AddFaults reads it: call 2 is kWrite, name 2 player.dat, error 0 ENOSPC, and the last 0
  // lets no write through first. The s suffix keeps the zero bytes, where a plain literal would
  // end.
  add("disk-full-on-host-write", [](ModuleInput& in) { in.faults = "\x02\x02\x00\x00"s; });
  // kWrite on Minus.DAT with EIO; the 8 sets bit 3, so the failing write still puts half its
  // bytes.
  add("short-write-of-ledger", [](ModuleInput& in) { in.faults = "\x02\x04\x01\x08"s; });
  // kSync on Temp.IGM with EIO.
  add("sync-fails-on-temp", [](ModuleInput& in) { in.faults = "\x04\x08\x01\x00"s; });
  // kUnlink on Player.DaX with EACCES.
  add("lock-release-denied", [](ModuleInput& in) { in.faults = "\x06\x0a\x02\x00"s; });
  // 241 characters fit the field's 255 but leave only 14 before a joined name passes that length.
  add("long-game-path", [](ModuleInput& in) { in.game_path = std::string(240, 'g') + "\\"; });
  return seeds;
}

std::vector<std::pair<std::string, std::string>> UnitSeeds(const fs::path& sample) {
  const std::string roster = Read(sample / "DATA" / "PLAYER.DAT");
  const std::string host = Read(sample / "HOST" / "player.dat");
  std::vector<std::pair<std::string, std::string>> seeds;
  // The zero byte is built by count because a plain literal would end at it, and "\x05" stands
  // apart because the B and a of Baron are hex digits. host.substr throws unless the sample's host
  // file has at least 236 bytes.
  seeds.emplace_back("records", std::string(1, '\0') + roster.substr(0, 1042) + "\x05" "Baron\x03X`2" +
                                    std::string(1042 + 31 + 168, '\x07') + host.substr(236, 236));
  seeds.emplace_back("counted", "\x01\x03"s + "abcdef" + "\x02" + "ghij" + "\x50" + "\x01\x02\x03\x04");
  for (const char* name : {"DATA\\player.dat", "host\\sub\\X", "c:\\GAMES\\G", "e:DEEP\\ER\\F", "Z:\\X",
                           "\\tmp\\anything", "MIXED\\.\\deep\\..\\FILE", "a B\\C D"}) {
    // Two seeds are in the list already, so the names run from name-2 to name-9; a seed added
    // above would shift them.
    seeds.emplace_back(std::string("name-") + std::to_string(seeds.size()), "\x02"s + name);
  }
  seeds.emplace_back("text", "\x03\x10\x00\x00\x00"s + "2012\r\njunk\rmore" + "\x08`2Baron`" + "\x3e\x00\x00\x00"s +
                                 "\xff\xff\xff\xff");
  std::string cells = "\x04\x00\x50\x19"s;
  // Multiples of 7 win over parity: byte 14 is 0xB2, byte 2 is C and byte 3 is 0x1F.
  for (int i = 0; i < 4000; ++i) cells += static_cast<char>(i % 7 == 0 ? 0xB2 : i % 2 == 0 ? 'A' + i % 26 : 0x1F);
  seeds.emplace_back("cells", cells);
  seeds.emplace_back("writers", "\x05\x05\x50\x19"s + "\x04\x11\x05\x20@X0AValue`2 with codes@X1" +
                                    "\x01\x05plain" + "\x05" + "\x03\x0a@X04FATAL!!");
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tallyrn_fuzz_seeds SAMPLE_MODULE CORPUS\n");
    return 2;
  }
  const fs::path sample = argv[1];
  const fs::path corpus = argv[2];
  // Both directories are made before the first Write; those already there are left alone.
  fs::create_directories(corpus / "run");
  fs::create_directories(corpus / "units");
  // The seed's name is the file name, so two seeds of one name in a list would leave only the
  // later one.
  for (const auto& [name, input] : RunSeeds(sample)) Write(corpus / "run" / name, Encode(input));
  for (const auto& [name, bytes] : UnitSeeds(sample)) Write(corpus / "units" / name, bytes);
  return 0;
}
