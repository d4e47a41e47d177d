#include "module_setup.h"

#include <chrono>
#include <fstream>
#include <system_error>

#include "base/counted_string.h"
#include "hostgame/locks.h"
#include "run/program.h"
#include "run/start_decision.h"
#include "run/shop_config.h"

namespace tallyrn::fuzz {
namespace {

namespace fs = std::filesystem;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool HasDriveLetter(const std::string& name) {
  return name.size() >= 2 && name[1] == ':' && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// The spelling the module's other programs gave a name of the host game.
std::string Spelled(std::string name, uint8_t spelling) {
  for (char& c : name) {
    const bool lower = c >= 'a' && c <= 'z';
    const bool upper = c >= 'A' && c <= 'Z';
    if ((spelling == 1 || spelling == 3) && lower) {
      c = static_cast<char>(c - 32);
    } else if ((spelling == 2 || spelling == 3) && upper) {
      c = static_cast<char>(c + 32);
    }
  }
  return name;
}

void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Writes `bytes` as the file of system name `name` (relative, "\" or "/"
// between directories) below `base`, making its directories first, each
// component in `spelling`. Names the file system refuses are left out.
void WriteBelow(const fs::path& base, const std::string& name, const std::string& bytes, uint8_t spelling) {
  fs::path path = base;
  size_t start = 0;
  for (size_t end; (end = name.find_first_of("\\/", start)) != std::string::npos; start = end + 1) {
    const std::string component = name.substr(start, end - start);
    if (component.empty() || component == ".") continue;
    path /= Spelled(component, spelling);
    std::error_code ec;
    fs::create_directory(path, ec);
  }
  const std::string file = name.substr(start);
  if (file.empty() || file == ".") return;
  Write(path / Spelled(file, spelling), bytes);
}

// Where the host game's names go: the directory GamePath's relative part
// is taken from, and how many characters of GamePath come before that part.
struct HostBase {
  bool mapped = false;
  fs::path dir;
  size_t prefix = 0;
};

const char* ProgramFileName(uint8_t choice) {
  switch (choice % 5) {
    case 1: return "TALLYRN.EXE";
    case 2: return "Tallyrn.Exe";
    default: return "tallyrn";
  }
}

void LayOutProgramFile(const ModuleInput& in, const fs::path& root) {
  const uint8_t choice = in.Get(kProgramFile) % 5;
  if (choice == 3) return;
  if (choice == 4) {
    fs::create_directory(root / "tallyrn");
    return;
  }
  Write(root / ProgramFileName(choice), "");
}

// The module's own files, in DATA and beside it.
void LayOutModuleFiles(const ModuleInput& in, const Layout& layout, const CalendarDate& today) {
  static const char* const kData[] = {"DATA", "data", "Data"};
  static const char* const kRoster[] = {"PLAYER.DAT", "player.dat", "Player.Dat"};
  static const char* const kLedger[] = {"MINUS.DAT", "minus.dat", "Minus.DAT"};
  const fs::path& root = layout.root;
  fs::remove(root / "DATA");
  const uint8_t data_choice = in.Get(kDataSpelling) % 4;
  if (data_choice != 3) {
    const fs::path data = root / kData[data_choice];
    fs::create_directory(data);
    if (in.roster) Write(data / kRoster[in.Get(kRosterSpelling) % 3], *in.roster);
    if (in.ledger) Write(data / kLedger[in.Get(kLedgerSpelling) % 3], *in.ledger);
    const uint8_t config_mode = in.Get(kConfigMode) % 3;
    if (config_mode == 0) {
      ShopConfig config;
      const std::string tail = in.config.value_or("");
      for (size_t i = 256; i < ShopConfig::kSize && i - 256 < tail.size(); ++i) config.bytes[i] = tail[i - 256];
      config.SetGamePath(layout.game_path);
      Write(data / "SHOP.CFG", std::string(config.bytes.begin(), config.bytes.end()));
    } else if (config_mode == 1 && in.config) {
      // A short file: it ends before GamePath is used.
      Write(data / "SHOP.CFG", in.config->substr(0, ShopConfig::kSize - 1));
    }
    const bool lower = (in.Get(kLeftovers) & 64) != 0;
    if (in.Get(kLeftovers) & 4) Write(data / (lower ? "$$shop$$.tmx" : "$$SHOP$$.TMX"), "");
    if (in.Get(kLeftovers) & 8) Write(data / (lower ? "minus.dax" : "MINUS.DAX"), "");
    if (in.Get(kLeftovers) & 32) Write(data / (lower ? "$$shop$$.tmp" : "$$SHOP$$.TMP"), "left over");
  }

  const std::string stamp = DateStamp(today).str();
  switch (in.Get(kLastTimeMode) % 4) {
    case 0:
      if (in.last_time) Write(root / "LASTTIME.DAT", *in.last_time);
      break;
    case 1: Write(root / "LASTTIME.DAT", stamp + "\r\n"); break;
    case 2: Write(root / "LASTTIME.DAT", stamp + "\n" + in.last_time.value_or("")); break;
    case 3:
      Write(root / "LASTTIME.DAT", stamp + "\r\n");
      fs::last_write_time(root / "LASTTIME.DAT", fs::file_time_type::clock::now() - std::chrono::hours(24));
      break;
  }
}

// The host game's files: its player file, a mail file and what a stopped
// program left behind.
void LayOutHostFiles(const ModuleInput& in, const Layout& layout, const HostBase& base) {
  if (!base.mapped) return;
  const CountedString gp(layout.game_path);
  const uint8_t spelling = in.Get(kHostSpelling) % 4;
  // Each name as the run joins it, cut at 255, less what stands for `dir`.
  auto below = [&](const CountedString& joined) { return joined.str().substr(base.prefix); };
  if (in.host) WriteBelow(base.dir, below(gp + "player.dat"), *in.host, spelling);
  if (in.mail) {
    static const char* const kMail[][2] = {{"Mail", ".DAT"}, {"MAIL", ".DAT"}, {"mail", ".dat"}};
    const auto& mail = kMail[in.Get(kMailSpelling) % 3];
    const CountedString name = gp + mail[0] + CountedString(std::to_string(in.Get(kMailIndex))) + mail[1];
    WriteBelow(base.dir, below(name), *in.mail, 0);
  }
  const uint8_t left = in.Get(kLeftovers);
  const uint8_t left_spelling = (left & 64) != 0 ? 2 : 0;
  if (left & 1) WriteBelow(base.dir, below(LockName(gp + "Player.Dat")), "", left_spelling);
  if (left & 2) WriteBelow(base.dir, below(LockName(gp + "Temp.IGM")), "", left_spelling);
  if (left & 16) WriteBelow(base.dir, below(gp + "Temp.IGM"), "left over", left_spelling);
}

}  // namespace

std::string ContainedGamePath(const std::string& raw) {
  std::string path = raw.substr(0, CountedString::kMaxLength);
  for (char& c : path) {
    if (c == '\0') c = '_';
  }
  const size_t drive = HasDriveLetter(path) ? 2 : 0;
  if (drive == 0) {
    size_t lead = 0;
    while (lead < path.size() && IsSeparator(path[lead])) ++lead;
    path.erase(0, lead);
  }
  // Each component "..", counted from after the drive, becomes "_.".
  size_t start = drive;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    if (path.compare(start, end - start, "..") == 0) path[start] = '_';
    start = end + 1;
  }
  return path;
}

Layout LayOut(const ModuleInput& in, const fs::path& root, const CalendarDate& today) {
  Layout layout;
  layout.root = root;
  const fs::path drive_c = root / "drive_c";
  fs::create_directory(drive_c);
  layout.env.vars["TALLYRN_DRIVE_C"] = drive_c.string();

  // GamePath: a mode's prefix, then the input's characters kept inside.
  std::string prefix;
  HostBase base{true, root, 0};
  switch (in.Get(kGamePathMode) % 4) {
    case 1: prefix = root.string() + "/"; break;
    case 2: prefix = "C:\\"; base.dir = drive_c; break;
    case 3: prefix = "D:\\"; base.mapped = false; break;
  }
  std::string rest = ContainedGamePath(in.game_path.substr(0, CountedString::kMaxLength - prefix.size()));
  if (prefix.empty() && HasDriveLetter(rest)) {
    // A drive of the input's own: only C: is mapped.
    base.mapped = rest[0] == 'C' || rest[0] == 'c';
    base.dir = drive_c;
    base.prefix = 2;
  } else {
    base.prefix = prefix.size();
  }
  layout.game_path = in.Get(kConfigMode) % 3 == 0 ? prefix + rest : "";

  LayOutProgramFile(in, root);
  LayOutModuleFiles(in, layout, today);
  if (in.Get(kConfigMode) % 3 != 0) {
    base = HostBase{true, root, 0};  // no GamePath: the host game's files lie beside the module's
  }
  LayOutHostFiles(in, layout, base);
  return layout;
}

}  // namespace tallyrn::fuzz
