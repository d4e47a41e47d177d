#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tallyrn::fuzz {

// A fuzz input of the whole-run target, read as the module it describes:
// a sequence of sections, each a tag byte, a length (16 bits, little
// endian) and that many bytes. A length past the end takes what is left; an
// unknown tag is skipped; a later section of a tag replaces an earlier one.
// A file's section absent means the file is absent.
enum class Section : uint8_t {
  kOptions = 1,   // one byte per Option, missing ones 0
  kRoster = 2,    // DATA\PLAYER.DAT
  kHost = 3,      // the host game's player.dat
  kLedger = 4,    // DATA\MINUS.DAT
  kConfig = 5,    // DATA\SHOP.CFG after its GamePath (or the whole file, see kConfigMode)
  kLastTime = 6,  // LASTTIME.DAT
  kMail = 7,      // a mail file of the host game
  kGamePath = 8,  // GamePath's characters
  kRandom = 9,    // the run's random draws, four bytes each
  kFaults = 10,   // failing file calls, four bytes each
};

// Where each option byte stands in the kOptions section.
enum Option : size_t {
  kProgramFile,    // 0 "tallyrn", 1 "TALLYRN.EXE", 2 "Tallyrn.Exe", 3 none, 4 a directory "tallyrn"
  kDataSpelling,   // DATA as 0 "DATA", 1 "data", 2 "Data", 3 no DATA at all
  kRosterSpelling, // 0 "PLAYER.DAT", 1 "player.dat", 2 "Player.Dat"
  kLedgerSpelling, // 0 "MINUS.DAT", 1 "minus.dat", 2 "Minus.DAT"
  kHostSpelling,   // the host game's directories and files: 0 as named, 1 upper, 2 lower, 3 case swapped
  kGamePathMode,   // 0 relative, 1 the module's absolute path first, 2 drive C: (mapped), 3 drive D: (not)
  kLastTimeMode,   // 0 the kLastTime bytes, 1 today's stamp and CR LF, 2 today's stamp and LF and the
                   // kLastTime bytes, 3 today's stamp written yesterday
  kBreakAtWait,    // the operator's break pressed at this wait (0: never)
  kConfigMode,     // 0 GamePath and kConfig to 449 bytes, 1 kConfig bytes as the whole file, 2 no file
  kMailIndex,      // the host position whose mail file kMail is
  kLeftovers,      // bits: 1 host lock, 2 host temporary lock, 4 ledger temporary lock, 8 ledger lock,
                   // 16 Temp.IGM, 32 $$SHOP$$.TMP, 64 leftovers spelled in lower case
  kMailSpelling,   // 0 "Mail<n>.DAT", 1 "MAIL<n>.DAT", 2 "mail<n>.dat"
  kOptionCount,
};

struct ModuleInput {
  std::string options = std::string(kOptionCount, '\0');
  std::optional<std::string> roster, host, ledger, config, last_time, mail;
  std::string game_path, random, faults;

  uint8_t Get(Option option) const { return static_cast<uint8_t>(options[option]); }
  void Set(Option option, uint8_t value) { options[option] = static_cast<char>(value); }
};

ModuleInput Decode(const uint8_t* data, size_t size);
std::string Encode(const ModuleInput& input);

}  // namespace tallyrn::fuzz
