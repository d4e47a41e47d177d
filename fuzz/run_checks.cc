/*
 * Judges a finished run by comparing two snapshots of the module's files and reading the screen it
 * left, and gives back the first broken rule as text, with "" for none. BrokenRule first has
 * FindRoles work out what each path is to the run, then holds the screen against the exit code,
 * and only then looks at the files. A refused run must leave them as they were; after other runs
 * CheckFiles sends each file to the checker for its role. One snapshot has to be taken before the
 * run and one after it, and both use normalized paths as keys, so paths can be compared as plain
 * strings.
 */
#include "run_checks.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "base/text.h"
#include "economy/debt_ledger.h"
#include "economy/records.h"
#include "hostgame/host_player.h"
#include "hostgame/host_records.h"
#include "hostgame/locks.h"
#include "hostgame/mail.h"
#include "platform/file_system.h"
#include "platform/names.h"
#include "platform/record_image.h"
#include "run/run_lock.h"
#include "screen/transcript.h"

namespace tallyrn::fuzz {
namespace {

namespace fs = std::filesystem;

// Decimal 26 is Ctrl-Z, the end mark of DOS text files. CheckMail lets old mail be cut from the
// first one on.
constexpr char kEndOfFile = 26;

// Works on the text alone: it folds ".", ".." and doubled separators without asking the disk, so
// links are not resolved. Snapshot keys and mapped names must both pass through here, or equal
// files would compare as different strings.
std::string Normal(const fs::path& path) { return path.lexically_normal().string(); }

// Folds only ASCII a to z, whatever the locale; the bytes of other letters stay as they are.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

// A name as the run's case rule sees it: its directory, and its last
// component folded to upper case.
std::string Key(const std::string& path) {
  // Only the last component folds: "/m/DATA/Player.dat" gives "/m/DATA/PLAYER.DAT", while the same
  // file name below "/m/data" gives another key.
  const fs::path p = fs::path(path).lexically_normal();
  return p.parent_path().string() + "/" + Upper(p.filename().string());
}

// What each file of the module is to the run.
enum class Role { kNone, kRoster, kHost, kLedger, kMail, kLastTime, kJournal, kLock, kTemp };

const char* RoleName(Role role) {
  // Indexed by the value of Role, so a new role needs its name at the same position here.
  static const char* const kNames[] = {"file", "roster", "host player file", "ledger", "mail file", "LASTTIME.DAT",
                                       "journal", "lock file", "temporary file"};
  return kNames[static_cast<int>(role)];
}

// Filled once by FindRoles and only read afterwards. Files that existed are held by their exact
// path, and files that may appear by a folded key, because the spelling the run gives a new file
// may differ.
struct Roles {
  std::string roster, host, ledger;  // the files the run opens, where they exist
  std::map<std::string, Role> keys;  // files the run may create, by Key
  std::vector<ShopPlayerRec> shops;  // the roster's Fast-Food records
  bool host_is_roster = false;

  // Exact paths are tried before the folded keys. An empty path stands for a file that was not
  // there and matches no snapshot key.
  Role Of(const std::string& path) const {
    if (path == roster) return Role::kRoster;
    if (path == host) return Role::kHost;
    if (path == ledger) return Role::kLedger;
    auto it = keys.find(Key(path));
    return it == keys.end() ? Role::kNone : it->second;
  }
};

// The roles of the module's files before the run, each name mapped as the
// run maps it.
Roles FindRoles(const Layout& layout, const Snapshot& before) {
  // Maps names against the disk directly and not through the run's own file system, so the
  // failures made for the run do not reach the checks.
  RealFileSystem real;
  // A name that cannot be mapped becomes an empty path, which existing() finds in no snapshot and
  // add_key leaves out.
  auto map = [&](const CountedString& name) {
    MappedName mapped = MapSystemName(name.str(), layout.root.string(), layout.env, real);
    return mapped.error == 0 ? Normal(mapped.path) : std::string();
  };
  auto existing = [&](const std::string& path) { return before.count(path) != 0 ? path : std::string(); };
  // emplace leaves a key that is already there alone, which is what gives the order of the calls
  // below its meaning; with an assignment the last role would win.
  auto add_key = [&](Roles& roles, const CountedString& name, Role role) {
    const std::string path = map(name);
    if (!path.empty()) roles.keys.emplace(Key(path), role);
  };
  const CountedString gp(layout.game_path);
  Roles roles;
  roles.roster = existing(map("DATA\\PLAYER.DAT"));
  roles.host = existing(map(gp + kHostPlayerFile));
  roles.ledger = existing(map(kDebtLedgerName));
  roles.host_is_roster = !roles.host.empty() && roles.host == roles.roster;
  if (!roles.roster.empty()) {
    for (const ShopPlayerRec& shop : WholeRecords<ShopPlayerRec>(before.at(roles.roster).bytes)) {
      // Kind 1 is the Fast-Food kind. Since no other shop gets into this list, the owner tests in
      // CheckHost and CheckLedger cannot accept the owner of another kind of shop on that ground.
      if (shop.ShopKind() == 1) roles.shops.push_back(shop);
    }
  }
  // Earlier roles win: a name that is two things is held to the first.
  add_key(roles, kDebtLedgerName, Role::kLedger);
  // One mail file for each whole host record, numbered from 0. The division drops a partial
  // record: a file of two and a half records allows mail files 0 and 1.
  const size_t players = roles.host.empty() ? 0 : before.at(roles.host).bytes.size() / HostPlayerRec::kSize;
  for (size_t k = 0; k < players; ++k) add_key(roles, MailFileName(gp, static_cast<uint32_t>(k)), Role::kMail);
  add_key(roles, "LASTTIME.DAT", Role::kLastTime);
  add_key(roles, "DATA\\TALLYRN.JNL", Role::kJournal);
  for (const CountedString& guarded : {gp + kHostPlayerGuardedName, gp + kHostTempFile,
                                       CountedString(kDebtLedgerName), CountedString(kDebtLedgerTempName)}) {
    add_key(roles, LockName(guarded), Role::kLock);
  }
  // A failure stop that holds lock files leaves the run's own lock to name
  // them for the next start.
  add_key(roles, kRunLockName, Role::kLock);
  add_key(roles, gp + kHostTempFile, Role::kTemp);
  add_key(roles, kDebtLedgerTempName, Role::kTemp);
  return roles;
}

// Accepts a record when it is unchanged, or when it is a Fast-Food record whose day count went one
// up. The old count is put back into a copy of the new record, so one comparison of whole images
// covers the remaining bytes.
std::string CheckRoster(const std::string& old, const std::string& now) {
  if (now.size() != old.size()) {
    return "the roster's length changed from " + std::to_string(old.size()) + " to " + std::to_string(now.size());
  }
  for (size_t k = 0; k < old.size() / ShopPlayerRec::kSize; ++k) {
    const ShopPlayerRec a = RecordAt<ShopPlayerRec>(old, k);
    ShopPlayerRec b = RecordAt<ShopPlayerRec>(now, k);
    if (b.DayCount() != a.DayCount()) {
      if (a.ShopKind() != 1) return "roster record " + std::to_string(k + 1) + ": day count of a shop of no day changed";
      // The sum is an int, so the cast is what lets a count of 65535 go on to 0 as one up.
      if (b.DayCount() != static_cast<uint16_t>(a.DayCount() + 1)) {
        return "roster record " + std::to_string(k + 1) + ": day count did not go one up";
      }
      b.SetDayCount(a.DayCount());
    }
    if (ImageOf(b) != ImageOf(a)) return "roster record " + std::to_string(k + 1) + ": bytes besides the day count changed";
  }
  // The bytes after the last whole record belong to no record and must stay as they were. When the
  // length is an exact multiple, both tails are empty and compare equal.
  const size_t whole = old.size() - old.size() % ShopPlayerRec::kSize;
  if (now.compare(whole, std::string::npos, old, whole) != 0) return "the roster's partial record changed";
  return "";
}

// Takes the record by value, so the caller's copy keeps its amounts. Two masked images are equal
// exactly when the records differ in nothing but Gold and Bank.
std::string Masked(HostPlayerRec record) {
  record.SetGold(0);
  record.SetBank(0);
  return ImageOf(record);
}

// Compares position by position, and a changed record must carry the name of one of `shops`. It
// then passes either because only Gold and Bank differ or because it became a copy of the first
// record of that name. Positions in the messages count from 0, unlike those of the roster and the
// ledger.
std::string CheckHost(const std::string& old, const std::string& now, const std::vector<ShopPlayerRec>& shops) {
  if (now.size() < old.size()) return "the host player file is shorter";
  if (now.size() != old.size()) return "the host player file grew";
  const size_t count = old.size() / HostPlayerRec::kSize;
  for (size_t k = 0; k < count; ++k) {
    const HostPlayerRec a = RecordAt<HostPlayerRec>(old, k);
    const HostPlayerRec b = RecordAt<HostPlayerRec>(now, k);
    if (ImageOf(a) == ImageOf(b)) continue;
    bool owner = false;
    for (const ShopPlayerRec& shop : shops) owner = owner || HostNameMatches(a, shop.Handle());
    const std::string where = "host position " + std::to_string(k) + ": ";
    if (!owner) return where + "no Fast-Food owner's, but changed";
    if (Masked(a) == Masked(b)) continue;
    // Written over by the first record of the same name, with the day's change.
    size_t first = 0;
    while (!HostNameMatches(RecordAt<HostPlayerRec>(old, first), a.Name())) ++first;
    // The first record is taken from the old file. If positions 1 and 4 share a name, position 4
    // may come to hold what position 1 held before the run, with any Gold and Bank.
    if (Masked(RecordAt<HostPlayerRec>(old, first)) != Masked(b)) return where + "bytes besides Gold and Bank changed";
  }
  if (now.compare(count * HostPlayerRec::kSize, std::string::npos, old, count * HostPlayerRec::kSize) != 0) {
    return "the host player file's partial record changed";
  }
  return "";
}

// The Fast-Food shop whose Handle and UserName `entry` holds, if any.
const ShopPlayerRec* WriterOf(const DebtRecord& entry, const std::vector<ShopPlayerRec>& shops) {
  // The first matching shop is returned as a pointer into `shops`, so it is good only as long as
  // that vector is left alone.
  for (const ShopPlayerRec& shop : shops) {
    if (entry.Handle() == shop.Handle() && entry.UserName() == shop.UserName()) return &shop;
  }
  return nullptr;
}

// Entries keep their positions: one below the old count is either untouched or a raised entry of a
// settled owner, and one past it is new. The old file of a ledger made by the run is the default
// entry, which CheckFiles passes in.
std::string CheckLedger(const std::string& old, const std::string& now, const std::vector<ShopPlayerRec>& shops) {
  // A ledger with a partial record at its end has to come through byte for byte.
  if (old.size() % DebtRecord::kSize != 0) {
    return now == old ? "" : "a ledger that ends inside a record was changed";
  }
  if (now.size() < old.size()) return "the ledger is shorter";
  if (now.size() % DebtRecord::kSize != 0) return "the ledger ends inside a record";
  const std::vector<DebtRecord> before = WholeRecords<DebtRecord>(old);
  const std::vector<DebtRecord> after = WholeRecords<DebtRecord>(now);
  std::set<std::string> new_keys;
  for (size_t k = 0; k < after.size(); ++k) {
    const std::string where = "ledger entry " + std::to_string(k + 1) + ": ";
    if (k < before.size() && ImageOf(after[k]) == ImageOf(before[k])) continue;
    const ShopPlayerRec* shop = WriterOf(after[k], shops);
    if (shop == nullptr) return where + "changed, but not to a settled owner's entry";
    // Becomes the position of the owner's first old entry, or before.size() when he had none.
    size_t first = 0;
    while (first < before.size() && !DebtHandleMatches(before[first], shop->Handle())) ++first;
    if (k < before.size()) {
      // This has to come before the amounts are compared: once before[k] is known to match,
      // `first` is at most k and before[first] exists. The amounts are held against that first
      // entry, so if entries 2 and 5 are one owner's, a changed entry 5 is measured against the
      // old entry 2.
      if (!DebtHandleMatches(before[k], shop->Handle())) return where + "another owner's entry was written over";
      if (after[k].Carried() != before[first].Carried()) return where + "Carried changed";
      // An amount of INT32_MAX passes without a rise, since the field can hold nothing higher.
      if (after[k].Amount() <= before[first].Amount() && after[k].Amount() != INT32_MAX) {
        return where + "the amount did not rise";
      }
    } else {
      if (first < before.size()) return where + "added for an owner who had an entry";
      // Back-tick codes and letter case do not make another owner: "`2Bob" and "BOB" both give the
      // key "BOB", so only one of them may get a new entry.
      if (!new_keys.insert(UpperCase(StripBacktickCodes(shop->Handle())).str()).second) {
        return where + "a second new entry of one owner";
      }
      if (after[k].Carried() != 0 || after[k].Amount() <= 0) return where + "a new entry's amounts";
    }
  }
  return "";
}

std::string CheckMail(const std::string& old, const std::string& now, bool run_done) {
  if (now == old) return "";
  // Appending may cut the file at an end-of-file character, never before
  // the first one.
  const size_t kept = std::min(old.find(kEndOfFile), old.size());
  if (now.size() < kept || now.compare(0, kept, old, 0, kept) != 0) return "mail before the appended text changed";
  // The closing line with its two line ends is 24 characters long. This test must come first,
  // because now.size() - 24 would wrap around on a shorter text. A run that stopped early may
  // leave part of a statement, so only a finished run is held to this.
  if (run_done && now.size() < 24) return "mail changed without a statement";
  if (run_done && now.compare(now.size() - 24, 24, "Good luck tommorow..\r\n\r\n") != 0) {
    return "mail does not end with a whole statement";
  }
  return "";
}

std::string CheckLastTime(const std::string& old, const std::string& now, const RunFacts& facts) {
  const std::string written = facts.today_stamp + "\r\n";
  // Exit code 0 asks for exactly the stamp and one line end; an old file with more text after the
  // stamp does not pass.
  if (facts.outcome.exit_code == 0) return now == written ? "" : "LASTTIME.DAT does not hold today's stamp";
  // A stop may come before the guard, or while it writes.
  if (now == old || written.compare(0, now.size(), now) == 0) return "";
  return "LASTTIME.DAT holds neither what it held nor today's stamp";
}

// Rows count from 1, as on the console, and columns here from 0. The text holds the raw character
// codes of the cells, not UTF-8, which is enough for comparing ASCII beginnings.
std::string RowText(const ScreenCells& cells, int row) {
  std::string text;
  for (int column = 0; column < kScreenColumns; ++column) text += static_cast<char>(cells[(row - 1) * kScreenColumns + column].ch);
  return text;
}

// compare cuts the range at the end of `s`, so a string shorter than the prefix is simply unequal.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Whether the transcript shows "Runtime error NNN at XXXX:XXXX." for
// `number`.
bool ShowsRuntimeError(const std::string& transcript, int number) {
  char buffer[32];
  // The number is padded to three digits: code 2 is looked for as "Runtime error 002 at ".
  std::snprintf(buffer, sizeof buffer, "Runtime error %03d at ", number);
  const std::string head = buffer;
  // The search goes on one character after each hit, so a damaged message does not hide a whole
  // one further on.
  for (size_t at = transcript.find(head); at != std::string::npos; at = transcript.find(head, at + 1)) {
    // Ten characters hold the address, with the colon at index 4 and the full stop at index 9. At
    // the end of the text substr may give fewer, so the length is tested before the indexes are
    // used.
    const std::string where = transcript.substr(at + head.size(), 10);
    if (where.size() != 10 || where[4] != ':' || where[9] != '.') continue;
    bool hex = true;
    for (size_t i = 0; i < 9; ++i) hex = hex && (i == 4 || IsUpperHex(where[i]));
    if (hex) return true;
  }
  return false;
}

// The transcript is UTF-8 with no control character but the line ends.
std::string CheckTranscriptText(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t n = lead < 0x80 ? 1 : lead >= 0xF0 && lead < 0xF5 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > text.size()) return "the transcript is not UTF-8";
    // The mask keeps the lead byte's share of the code point: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. E2 94 80 starts as 2, becomes 0x94 with the next byte and ends as 0x2500.
    uint32_t cp = n == 1 ? lead : lead & (0x7F >> n);
    for (size_t j = 1; j < n; ++j) {
      const auto next = static_cast<unsigned char>(text[i + j]);
      if ((next & 0xC0) != 0x80) return "the transcript is not UTF-8";
      cp = (cp << 6) | (next & 0x3F);
    }
    // The smallest code point that needs each length, indexed by the length. A longer form than
    // needed is refused: E0 80 80 decodes to 0, which is below 0x800.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return "the transcript is not UTF-8";
    if ((cp < 0x20 && cp != '\n') || (cp >= 0x7F && cp < 0xA0)) return "the transcript holds a control character";
    i += n;
  }
  return "";
}

// Looks only directly in `root` and takes either name in any letter case. Snapshots hold regular
// files only, so a directory of that name does not count.
bool ProgramFilePresent(const Snapshot& before, const fs::path& root) {
  for (const auto& [path, state] : before) {
    const fs::path p(path);
    const std::string name = Upper(p.filename().string());
    if (Normal(p.parent_path()) == Normal(root) && (name == "TALLYRN.EXE" || name == "TALLYRN")) return true;
  }
  return false;
}

std::string CheckScreen(const ScreenCells& cells, const RunFacts& facts, const Snapshot& before, const Roles& roles,
                        const fs::path& root) {
  const std::string transcript = RenderTranscript(cells);
  if (std::string broken = CheckTranscriptText(transcript); !broken.empty()) return broken;
  const int code = facts.outcome.exit_code;
  // Exit code 1 and the program's file being there exclude each other, and one of the two must
  // hold, so equal truth values break the rule. With failing file calls the run may not see what
  // is on the disk, and the test is left out.
  if (!facts.faults && (code == 1) == ProgramFilePresent(before, root)) {
    return "exit code " + std::to_string(code) + " while the program's file is " +
           (code == 1 ? "there" : "missing");
  }
  switch (code) {
    case 0: {
      const size_t records = roles.roster.empty() ? 0 : before.at(roles.roster).bytes.size() / ShopPlayerRec::kSize;
      // The space after the number ends it; without it, a count of 1 would also accept a row that
      // says 12.
      return StartsWith(RowText(cells, 2), "Number of player records: " + std::to_string(records) + " ")
                 ? ""
                 : "exit code 0 without the record count on row 2";
    }
    case 1: return StartsWith(RowText(cells, 1), "  FATAL ERROR!!!!!") ? "" : "exit code 1 without its refusal";
    // Code 2 has two meanings, the refusal of a second run and runtime error 2, and the screen has
    // to show one of them.
    case 2:
      return StartsWith(RowText(cells, 1), "  YOU HAVE ALREADY RUN THE MAINTENANCE!") || ShowsRuntimeError(transcript, 2)
                 ? ""
                 : "exit code 2 without its refusal or runtime error";
    case 255:
      return facts.break_pressed && transcript.find("^C") != std::string::npos ? "" : "exit code 255 without a break";
    default:
      // Any other code is taken as the number of a runtime error, which must be on the screen with
      // the same number and come with a detail line.
      if (!ShowsRuntimeError(transcript, code)) return "exit code " + std::to_string(code) + " without its runtime error";
      return facts.outcome.detail.empty() ? "a failure stop without a detail line" : "";
  }
}

// Code 2 alone does not tell a refusal from runtime error 2, so the first row decides. A run that
// ended in the error is held to the rules for files instead.
bool Refused(const ScreenCells& cells, int code) {
  return code == 1 || (code == 2 && StartsWith(RowText(cells, 1), "  YOU HAVE ALREADY RUN THE MAINTENANCE!"));
}

// Picks the rule for a file that was there both before and after. The contents of the journal,
// lock files and temporary files are free, and a file without a role must keep its bytes.
std::string CheckFile(Role role, const Roles& roles, const FileState& old, const FileState& now, const RunFacts& facts) {
  const bool done = facts.outcome.exit_code == 0;
  switch (role) {
    case Role::kRoster: return CheckRoster(old.bytes, now.bytes);
    case Role::kHost:
      if (roles.host_is_roster) return now.bytes.size() == old.bytes.size() ? "" : "the roster's length changed";
      return CheckHost(old.bytes, now.bytes, roles.shops);
    case Role::kLedger: return CheckLedger(old.bytes, now.bytes, roles.shops);
    case Role::kMail: return CheckMail(old.bytes, now.bytes, done);
    case Role::kLastTime: return CheckLastTime(old.bytes, now.bytes, facts);
    case Role::kJournal:
    case Role::kLock:
    case Role::kTemp: return "";
    case Role::kNone: return now.bytes == old.bytes ? "" : "changed";
  }
  return "";
}

// Goes through the old files first, for what is gone, replaced or wrongly changed, and then
// through those that only `after` holds. Both passes stop at the first broken rule.
std::string CheckFiles(const Roles& roles, const Snapshot& before, const Snapshot& after, const RunFacts& facts,
                       bool failure_stop) {
  for (const auto& [path, old] : before) {
    const Role role = roles.Of(path);
    // Lock and temporary files may vanish or be made anew. The journal may become another file
    // too, but it may not be gone.
    const bool passing = role == Role::kLock || role == Role::kTemp;
    auto it = after.find(path);
    if (it == after.end()) {
      if (!passing) return std::string(RoleName(role)) + " " + path + " is gone";
      continue;
    }
    // A different inode at the same path means the file was put in place of the old one and not
    // written in place. Anyone who still has the old file open would then no longer see the
    // changes.
    if (it->second.inode != old.inode && !passing && role != Role::kJournal) {
      return std::string(RoleName(role)) + " " + path + " was replaced by another file";
    }
    if (std::string broken = CheckFile(role, roles, old, it->second, facts); !broken.empty()) {
      return std::string(RoleName(role)) + " " + path + ": " + broken;
    }
  }
  const DebtRecord no_debt = DebtRecord::Default();
  for (const auto& [path, now] : after) {
    if (before.count(path) != 0) continue;
    const Role role = roles.Of(path);
    std::string broken;
    switch (role) {
      // A new ledger is judged as if it had begun with the one default entry, so further entries
      // in it must pass as added ones.
      case Role::kLedger: broken = CheckLedger(ImageOf(no_debt), now.bytes, roles.shops); break;
      case Role::kMail: broken = CheckMail("", now.bytes, facts.outcome.exit_code == 0); break;
      case Role::kLastTime: broken = CheckLastTime("", now.bytes, facts); break;
      case Role::kJournal: break;
      case Role::kLock:
      case Role::kTemp:
        if (!failure_stop) broken = "left behind by a run that did not fail";
        break;
      // Takes in the roster and the host player file as well as files without a role: the run may
      // change the first two but not create them.
      default: broken = "made by the run";
    }
    if (!broken.empty()) return "new " + std::string(RoleName(role)) + " " + path + ": " + broken;
  }
  return "";
}

}  // namespace

Snapshot TakeSnapshot(const fs::path& root) {
  Snapshot snapshot;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file follows links, so a link to a file would pass without the second test.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    struct stat st;
    if (stat(it->path().c_str(), &st) != 0) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    snapshot[Normal(it->path())] = FileState{bytes.str(), st.st_ino};
  }
  return snapshot;
}

// The screen is checked first because the exit code decides which rules hold for the files, and
// that code should first agree with what the run showed.
std::string BrokenRule(const Layout& layout, const Snapshot& before, const Snapshot& after, const ScreenCells& cells,
                       const RunFacts& facts) {
  const Roles roles = FindRoles(layout, before);
  if (std::string broken = CheckScreen(cells, facts, before, roles, layout.root); !broken.empty()) return broken;
  const int code = facts.outcome.exit_code;
  if (Refused(cells, code)) {
    // This loop finds added and changed files. Once it is through, every path in `after` is also
    // in `before`, so a removed file can show only as a smaller count.
    for (const auto& [path, state] : after) {
      auto it = before.find(path);
      if (it == before.end() || it->second.bytes != state.bytes) return "a refused run changed " + path;
    }
    return after.size() == before.size() ? "" : "a refused run removed a file";
  }
  // Neither a finished run (0) nor one ended by a break (255) may leave new lock or temporary
  // files behind; any other code that gets here may.
  const bool failure_stop = code != 0 && code != 255;
  return CheckFiles(roles, before, after, facts, failure_stop);
}

}  // namespace tallyrn::fuzz
