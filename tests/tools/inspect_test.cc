/*
 * Tests the module inspector in two ways: in process, by building a report on a directory written
 * for the case and rendering it as text or JSON, and from outside, by running the built
 * tallyrn-inspect program and reading its output and exit code. Most tests walk a table whose rows
 * write files into a new ModuleDir, then name the values or lines expected back. One table serves
 * twice, since a run started on each of its modules must also do what the report predicted.
 * In-process inspections and file ages count from one fixed moment, so ages come out exact. Files
 * are written first and aged afterwards, because a later write moves the modification time again.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "economy/records.h"
#include "hostgame/locks.h"
#include <nlohmann/json.hpp>

#include "inspect/command_line.h"
#include "inspect/display.h"
#include "inspect/file_kind.h"
#include "inspect/module_files.h"
#include "inspect/render.h"
#include "inspect/report.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "run/program.h"
#include "run/start_decision.h"
#include "run/shop_config.h"
#include "support/fake_processes.h"
#include "support/harness.h"
#include "support/module.h"
#include "support/process.h"
#include "tools/display_fit.h"

namespace tallyrn::inspect {
namespace {

using testing::MakeHost;
using testing::MakeShop;
using Json = nlohmann::json;

// A value for comparing: a string as it is, a number in decimal, "true",
// "false", "null", and "array of N" or "object of N" for the containers.
std::string Text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) return "array of " + std::to_string(value.size());
  if (value.is_object()) return "object of " + std::to_string(value.size());
  return value.dump();
}

// The moment of every inspection here, a whole second so that file times
// can be set to exact ages.
int64_t Now() {
  // Read once and kept, in microseconds. A second reading of the clock would let an age set by
  // ModuleDir::Age differ from the one the inspector works out. It is a local static because
  // kModuleCases calls TodayStamp() while globals are being initialised, before main.
  static const int64_t now = static_cast<int64_t>(time(nullptr)) * 1000000;
  return now;
}

// LocalDateOf takes seconds, hence the division. The date comes from Now() and not from a fresh
// reading, so it agrees with the moment handed to ReadModule.
CalendarDate Today() { return RealClock().LocalDateOf(Now() / 1000000); }
std::string TodayStamp() { return DateStamp(Today()).str(); }
std::string TodayText() {
  // Ten characters and the closing NUL fit with room to spare, for example 2001-02-03.
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", Today().year, Today().month, Today().day);
  return text;
}

// The search goes on behind the inserted text, so a replacement that itself contains `from` is not
// expanded again, which would loop for ever. `from` must not be empty: an empty string is found at
// each position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A module directory written for one case: the program's file and DATA,
// in a temporary directory or in its subdirectory `sub`.
class ModuleDir {
 public:
  // `root` is worked out from `dir`, and creating root/DATA also creates `root` itself when `sub`
  // is given. The empty file tallyrn stands for the program: without it the run refuses to start,
  // as the case "program file missing" shows, and each other case would report that problem too.
  explicit ModuleDir(const std::string& sub = "") : root(sub.empty() ? dir.path() : dir / sub) {
    std::filesystem::create_directories(root / "DATA");
    Write("tallyrn", "");
  }

  // Must stay declared before `root`: members are initialised in the order of declaration, and
  // root's initialiser reads this one.
  testing::TempDir dir;
  const std::filesystem::path root;

  // Also the text that replaces $DIR in expectations, so it has to be spelled just as the
  // inspector is given it; ModuleReportOf passes this same string to ReadModule.
  std::string Path() const { return root.string(); }
  // `text` with $DIR for this directory.
  std::string Expand(const std::string& text) const { return Replace(text, "$DIR", Path()); }

  // Writing a name again replaces its bytes, which is how cases start from Healthy and then spoil
  // one file. Names are taken exactly as spelled, so DATA/MINUS.DAT and DATA/Minus.Dat become two
  // files.
  void Write(const std::string& relative, const std::string& bytes) const {
    // Lets a case name a file in a directory that does not exist yet, such as
    // c/doors/host/PLAYER.DAT.
    std::filesystem::create_directories((root / relative).parent_path());
    testing::WriteBytes(root / relative, bytes);
  }
  // Writes a whole configuration record with nothing but GamePath set. Cases that need a record
  // cut short write DATA/SHOP.CFG themselves.
  void Config(const std::string& game_path) const {
    ShopConfig config;
    config.SetGamePath(game_path);
    Write("DATA/SHOP.CFG", ImageOf(config));
  }
  // Sets the modification time of `relative` to `age_micros` before Now().
  void Age(const std::string& relative, int64_t age_micros) const {
    // The file must exist already, and a Write after this call would undo the age.
    const int64_t t = Now() - age_micros;
    // Splits microseconds into seconds and nanoseconds. With Now() at 1000000000 and an age of
    // 2500000, t is 997500000, which gives 997 s and 500000000 ns. The full microsecond is kept
    // because one case sets two locks a single microsecond apart.
    const struct timespec times[2] = {{t / 1000000, (t % 1000000) * 1000}, {t / 1000000, (t % 1000000) * 1000}};
    // A failed ASSERT returns from this method alone; the case carries on with the file's age
    // unset, and the failure names the file.
    ASSERT_EQ(utimensat(AT_FDCWD, (root / relative).c_str(), times, 0), 0) << relative;
  }
  // A name that is not there is no error, since std::filesystem::remove just returns false.
  void Remove(const std::string& relative) const { std::filesystem::remove(root / relative); }
  std::string Read(const std::string& relative) const { return testing::ReadBytes(root / relative); }
};

// The shop most expectations are about. Its slots hold one worker of kind 1, one of kind 2 and one
// of kind 7, and the report counts 1, 1 and 18 others: the kind 7 worker and the 17 slots left as
// MakeShop made them.
ShopPlayerRec AnnsGrill() {
  ShopPlayerRec shop = MakeShop("Ann", "Ann Smith", 1, "Ann's Grill");
  shop.SetDayCount(41);
  // The wages add up to 100 + 50 - 30 = 120. The negative one shows that the sum is signed.
  const std::pair<uint8_t, int32_t> slots[] = {{1, 100}, {2, 50}, {7, -30}};
  for (int i = 0; i < 3; ++i) {
    WorkerSlot slot;
    slot.SetWorkerKind(slots[i].first);
    slot.SetWage(slots[i].second);
    // Worker slots are numbered from 1, the array from 0.
    shop.SetWorker(i + 1, slot);
  }
  return shop;
}

// One record for each way a roster line can read: a Fast-Food shop, a player without a shop, and a
// shop of kind 2, shown as "Unknown (2)". Ann's alone is Fast-Food, so the list of owners has one
// row.
std::vector<ShopPlayerRec> Roster() {
  return {AnnsGrill(), MakeShop("bob", "Bob", 0, "", 0), MakeShop("Cid", "Cid", 2, "Smithy")};
}

// 300 other players before Ann, so her mail file number needs more than 8 bits.
std::vector<HostPlayerRec> HostPlayers(bool with_ann = true) {
  std::vector<HostPlayerRec> host;
  // Numbered from 0 to 299, which puts Ann at position 300 counted from 0, and so at Mail300.DAT,
  // in a file of 301 records.
  for (int k = 0; k < 300; ++k) host.push_back(MakeHost("Player " + std::to_string(k), k, k, k + 1));
  // Spelled ANN here and Ann in the roster: the owner is found only if letter case is ignored.
  // Leaving her out gives 300 records and an owner who is missing.
  if (with_ann) host.push_back(MakeHost("ANN", 40, 7000, 9));
  return host;
}

// Callers pass a name and a handle that differ, if only in case (Dee and dee), so that a report
// mixing up the two fields fails.
DebtRecord Debt(const std::string& name, const std::string& handle, int32_t amount, uint16_t carried) {
  DebtRecord rec;
  rec.SetUserName(name);
  rec.SetHandle(handle);
  rec.SetAmount(amount);
  rec.SetCarried(carried);
  return rec;
}

// A module with nothing wrong: one Fast-Food shop whose owner is found.
void Healthy(const ModuleDir& m) {
  // The cases build on this and then change one thing, so whatever else the report shows comes
  // from that change. GamePath is relative and maps to $DIR/HOST.
  m.Config("HOST\\");
  // A stamp that is not today's, so the daily guard lets a new day start.
  m.Write("LASTTIME.DAT", "1999\r\n");
  m.Write("DATA/PLAYER.DAT", ImageOf(Roster()));
  m.Write("HOST/player.dat", ImageOf(HostPlayers()));
  // The ledger opens with a default record, which the text report shows as NONE with zeros. Dee's
  // entry is thus index 1 in the JSON array and record 2 in the text.
  m.Write("DATA/MINUS.DAT", ImageOf(std::vector<DebtRecord>{DebtRecord::Default(), Debt("Dee", "dee", 500, 7)}));
}

using Expectations = std::vector<std::pair<std::string, std::string>>;

// One module and what the inspector should say of it. `setup` gets a directory holding just an
// empty DATA and the program file. Keys that `expect` does not mention are not checked.
struct ModuleCase {
  const char* name;
  std::function<void(const ModuleDir&)> setup;
  Expectations expect;  // JSON pointer, value as Text ($DIR expanded)
  // Variables for both the inspector and the run, with $DIR expanded in their values. The default
  // lets a case leave the list out.
  std::map<std::string, std::string> env = {};
};

// Expected as the whole text, so the record number, the quoted handle and the host file's name are
// checked with it.
const char kOwnerMissing[] =
    "the owner \"Ann\" of the Fast-Food shop in roster record 1 is not in HOST\\player.dat: the run ends that "
    "shop's day there, with no settlement, debt or mail";
// Used twice in the unmapped case: alone as the configuration's mapping_problem, and after a
// prefix as the text of the problem.
const char kUnmapped[] = "drive C: is not mapped; set TALLYRN_DRIVE_C to its directory";

// Walked by two tests: one compares the report, the other starts a run on the same module and
// compares that with the prediction. A new case must therefore be one a run can be started on, if
// only to be refused.
const ModuleCase kModuleCases[] = {
    {"healthy", Healthy,
     {{"/program_file", "tallyrn"},
      {"/daily_guard/stamp", "1999"},
      {"/daily_guard/refused", "false"},
      {"/config/game_path", "HOST\\"},
      {"/config/directory", "$DIR/HOST"},
      {"/roster/records", "array of 3"},
      {"/roster/records/0/handle", "Ann"},
      {"/roster/records/0/name", "Ann Smith"},
      {"/roster/records/0/has_shop", "true"},
      {"/roster/records/0/shop_name", "Ann's Grill"},
      {"/roster/records/0/kind_name", "Fast-Food"},
      {"/roster/records/0/day_count", "41"},
      {"/roster/records/0/workers/kind1", "1"},
      {"/roster/records/0/workers/kind2", "1"},
      {"/roster/records/0/workers/other", "18"},
      {"/roster/records/0/wages", "120"},
      {"/roster/records/1/has_shop", "false"},
      {"/roster/records/2/kind_name", "Unknown (2)"},
      {"/roster/partial_record_bytes", "0"},
      {"/host_file/path", "$DIR/HOST/player.dat"},
      {"/host_file/record_count", "301"},
      {"/fast_food", "array of 1"},
      {"/fast_food/0/record", "1"},
      {"/fast_food/0/found", "true"},
      {"/fast_food/0/host_position", "300"},
      {"/fast_food/0/mail_file", "HOST\\Mail300.DAT"},
      {"/fast_food/0/gold", "40"},
      {"/fast_food/0/bank", "7000"},
      {"/ledger/entries", "array of 2"},
      {"/ledger/entries/1/name", "Dee"},
      {"/ledger/entries/1/handle", "dee"},
      {"/ledger/entries/1/amount", "500"},
      {"/ledger/entries/1/carried", "7"},
      {"/locks_and_temporary_files", "array of 0"},
      {"/problems", "array of 0"},
      {"/exit_code", "0"}}},
    {"owner missing",
     [](const ModuleDir& m) {
       // The host file is there and whole but lacks Ann, so `found` is false. It would be null if
       // the file could not be searched. The problem carries no error number, and the exit code is
       // 1.
       Healthy(m);
       m.Write("HOST/player.dat", ImageOf(HostPlayers(false)));
     },
     {{"/fast_food/0/found", "false"},
      {"/fast_food/0/host_position", "null"},
      {"/fast_food/0/mail_file", "null"},
      {"/problems", "array of 1"},
      {"/problems/0/text", kOwnerMissing},
      {"/problems/0/error", "null"},
      {"/exit_code", "1"}}},
    {"partial roster record",
     [](const ModuleDir& m) {
       // A hundred bytes are less than one record, so the three whole records are still read and
       // Ann is still looked up. The tail is reported with its length and gives exit code 1.
       Healthy(m);
       m.Write("DATA/PLAYER.DAT", ImageOf(Roster()) + std::string(100, 'x'));
     },
     {{"/roster/records", "array of 3"},
      {"/roster/partial_record_bytes", "100"},
      {"/fast_food", "array of 1"},
      {"/problems/0/text",
       "DATA\\PLAYER.DAT ends in a partial record of 100 bytes, which the run neither counts nor reads"},
      {"/exit_code", "1"}}},
    {"stale lock beside a held one",
     [](const ModuleDir& m) {
       // Two locks of different age: the one of 10 s is stale and a problem, the one of 1 s is
       // held and is not. The second also shows that `name` is the spelling the program uses,
       // HOST\Player.DaX, while `path` is the spelling on disk, PLAYER.DAX.
       Healthy(m);
       m.Write("DATA/MINUS.DAX", "");
       m.Age("DATA/MINUS.DAX", 10000000);
       m.Write("HOST/PLAYER.DAX", "");
       m.Age("HOST/PLAYER.DAX", 1000000);
     },
     {{"/locks_and_temporary_files", "array of 2"},
      {"/locks_and_temporary_files/0/name", "DATA\\MINUS.DAX"},
      {"/locks_and_temporary_files/0/path", "$DIR/DATA/MINUS.DAX"},
      {"/locks_and_temporary_files/0/role", "lock"},
      {"/locks_and_temporary_files/0/belongs_to", "DATA\\MINUS.DAT"},
      {"/locks_and_temporary_files/0/age_ms", "10000"},
      {"/locks_and_temporary_files/0/stale", "true"},
      {"/locks_and_temporary_files/1/name", "HOST\\Player.DaX"},
      {"/locks_and_temporary_files/1/path", "$DIR/HOST/PLAYER.DAX"},
      {"/locks_and_temporary_files/1/age_ms", "1000"},
      {"/locks_and_temporary_files/1/stale", "false"},
      {"/problems", "array of 1"},
      {"/problems/0/text",
       "DATA\\MINUS.DAX is 10.0 s old, left by a program that stopped: the run breaks it after waiting about 3 s"},
      {"/exit_code", "1"}}},
    {"locks on either side of the stale limit",
     [](const ModuleDir& m) {
       // Pins the limit itself: a lock exactly kStaleLockMicros old is stale, one a microsecond
       // younger is not. This works because Age and the inspection count from the same Now().
       Healthy(m);
       m.Write("DATA/MINUS.DAX", "");
       m.Age("DATA/MINUS.DAX", kStaleLockMicros);
       m.Write("DATA/$$SHOP$$.TMX", "");
       m.Age("DATA/$$SHOP$$.TMX", kStaleLockMicros - 1);
     },
     {{"/locks_and_temporary_files/0/stale", "true"},
      {"/locks_and_temporary_files/1/name", "DATA\\$$SHOP$$.TMX"},
      {"/locks_and_temporary_files/1/belongs_to", "DATA\\$$SHOP$$.TMP"},
      {"/locks_and_temporary_files/1/stale", "false"},
      {"/problems", "array of 1"}}},
    {"temporary file left over",
     [](const ModuleDir& m) {
       // No Temp.IGX lies beside it, so the file counts as left over from a rewrite that stopped.
       // `stale` is null because that question is asked of locks, not of temporary files.
       Healthy(m);
       m.Write("HOST/Temp.IGM", "");
       m.Age("HOST/Temp.IGM", 60000000);
     },
     {{"/locks_and_temporary_files/0/name", "HOST\\Temp.IGM"},
      {"/locks_and_temporary_files/0/role", "temporary"},
      {"/locks_and_temporary_files/0/belongs_to", "HOST\\Player.Dat"},
      {"/locks_and_temporary_files/0/age_ms", "60000"},
      {"/locks_and_temporary_files/0/stale", "null"},
      {"/problems/0/text",
       "HOST\\Temp.IGM is left over from a rewrite of HOST\\Player.Dat that stopped; the next rewrite replaces it"},
      {"/exit_code", "1"}}},
    {"rewrite going on",
     [](const ModuleDir& m) {
       // The same temporary file as in the case before, but with a fresh Temp.IGX next to it: both
       // are listed and neither is a problem.
       Healthy(m);
       m.Write("HOST/Temp.IGX", "");
       m.Write("HOST/Temp.IGM", "");
     },
     {{"/locks_and_temporary_files", "array of 2"}, {"/problems", "array of 0"}, {"/exit_code", "0"}}},
    {"drive letter unmapped",
     [](const ModuleDir& m) {
       // Without TALLYRN_DRIVE_C the path has no directory. The host file is then null and the
       // owner's `found` is null, meaning not known, although Healthy left a HOST/player.dat
       // behind. The problem's error 3 becomes the exit code.
       Healthy(m);
       m.Config("C:\\DOORS\\HOST\\");
     },
     {{"/config/game_path", "C:\\DOORS\\HOST\\"},
      {"/config/directory", "null"},
      {"/config/mapping_problem", kUnmapped},
      {"/host_file", "null"},
      {"/fast_food/0/found", "null"},
      {"/problems", "array of 1"},
      {"/problems/0/text", std::string("GamePath \"C:\\DOORS\\HOST\\\" cannot be mapped: ") + kUnmapped},
      {"/problems/0/error", "3"},
      {"/exit_code", "3"}}},
    {"drive letter mapped",
     [](const ModuleDir& m) {
       // The old host file is removed so that Ann can be found nowhere but under the mapped drive.
       // The directories are lower case and the file upper case, so the path matches only if case
       // is ignored; the mail file keeps GamePath's own spelling.
       Healthy(m);
       m.Config("C:\\DOORS\\HOST\\");
       m.Remove("HOST/player.dat");
       m.Write("c/doors/host/PLAYER.DAT", ImageOf(HostPlayers()));
     },
     {{"/config/directory", "$DIR/c/doors/host"},
      {"/host_file/path", "$DIR/c/doors/host/PLAYER.DAT"},
      {"/fast_food/0/mail_file", "C:\\DOORS\\HOST\\Mail300.DAT"},
      {"/exit_code", "0"}},
     {{"TALLYRN_DRIVE_C", "$DIR/c"}}},
    {"empty ledger: absent",
     [](const ModuleDir& m) {
       // A ledger that does not exist is an ordinary state, with no entries, no problem and exit
       // code 0. A missing roster, by contrast, stops the run.
       Healthy(m);
       m.Remove("DATA/MINUS.DAT");
     },
     {{"/ledger/present", "false"}, {"/ledger/entries", "array of 0"}, {"/exit_code", "0"}}},
    {"empty ledger: no bytes",
     [](const ModuleDir& m) {
       // Differs from the absent ledger in `present` alone.
       Healthy(m);
       m.Write("DATA/MINUS.DAT", "");
     },
     {{"/ledger/present", "true"}, {"/ledger/entries", "array of 0"}, {"/exit_code", "0"}}},
    {"partial ledger record",
     [](const ModuleDir& m) {
       // One whole record and one byte more. The entry is still listed, and the message says "1
       // byte" in the singular.
       Healthy(m);
       m.Write("DATA/MINUS.DAT", ImageOf(std::vector<DebtRecord>{DebtRecord::Default()}) + "x");
     },
     {{"/ledger/entries", "array of 1"},
      {"/ledger/partial_record_bytes", "1"},
      {"/problems/0/text",
       "DATA\\MINUS.DAT ends in a partial record of 1 byte: recording a debt stops the run with error 100"},
      {"/problems/0/error", "null"},
      {"/exit_code", "1"}}},
    {"partial host record",
     [](const ModuleDir& m) {
       // The owner is found among the whole records, yet the ten bytes left over are an error of
       // number 100, and that becomes the exit code.
       Healthy(m);
       m.Write("HOST/player.dat", ImageOf(HostPlayers()) + std::string(10, '\0'));
     },
     {{"/host_file/partial_record_bytes", "10"},
      {"/fast_food/0/found", "true"},
      {"/problems/0/error", "100"},
      {"/exit_code", "100"}}},
    {"host file a FIFO",
     [](const ModuleDir& m) {
       // The regular file has to go first, as mkfifo fails on a name that exists. Opening a FIFO
       // for reading normally waits for a writer, so this case would hang if the inspector or the
       // run opened it that way.
       Healthy(m);
       m.Remove("HOST/player.dat");
       ASSERT_EQ(::mkfifo((m.root / "HOST" / "player.dat").c_str(), 0644), 0);
     },
     {{"/host_file/reason", "not a regular file"},
      {"/problems/0/text", "HOST\\player.dat cannot be read: not a regular file (error 5)"},
      {"/exit_code", "5"}}},
    {"host file missing",
     [](const ModuleDir& m) {
       // Nothing can be said of the owner without the file, so `found` is null and not false.
       Healthy(m);
       m.Remove("HOST/player.dat");
     },
     {{"/host_file/reason", "No such file or directory"},
      {"/fast_food/0/found", "null"},
      {"/problems/0/text", "HOST\\player.dat cannot be read: No such file or directory (error 2)"},
      {"/exit_code", "2"}}},
    {"roster absent",
     [](const ModuleDir& m) {
       // With no roster there are no shops and no owners to look for. The prediction turns to a
       // refusal whose exit code, 2, is the one the problem carries.
       Healthy(m);
       m.Remove("DATA/PLAYER.DAT");
     },
     {{"/roster/records", "array of 0"},
      {"/fast_food", "array of 0"},
      {"/problems/0/error", "2"},
      {"/journal/next_run/action", "refused"},
      {"/journal/next_run/exit_code", "2"},
      {"/journal/next_run/reason", "DATA\\PLAYER.DAT cannot be read: No such file or directory"},
      {"/exit_code", "2"}}},
    {"DATA absent",
     [](const ModuleDir& m) { std::filesystem::remove_all(m.root / "DATA"); },
     {{"/config/present", "false"},
      {"/config/directory", "$DIR"},
      {"/roster/reason", "No such file or directory (a directory of the path is missing)"},
      {"/exit_code", "3"}}},
    {"configuration shorter than its record",
     [](const ModuleDir& m) {
       // Six bytes in all, the byte 5 and the five characters after it. The escape \x05 ends
       // before H, which is no hexadecimal digit. GamePath is reported as null although its text
       // is there, since the record is not whole.
       Healthy(m);
       m.Write("DATA/SHOP.CFG", "\x05HOST\\");
     },
     {{"/config/game_path", "null"},
      {"/host_file", "null"},
      {"/problems/0/text", "DATA\\SHOP.CFG holds 6 bytes, less than its 449-byte record: the run stops with error 100"},
      {"/exit_code", "100"}}},
    {"program file missing",
     [](const ModuleDir& m) {
       // Takes away the file the constructor wrote; Healthy itself does not write it.
       Healthy(m);
       m.Remove("tallyrn");
     },
     {{"/program_file", "null"},
      {"/problems/0/text",
       "neither TALLYRN.EXE nor tallyrn is in the module's directory: the run refuses to start (exit code 1)"},
      {"/exit_code", "1"}}},
    {"already run today",
     [](const ModuleDir& m) {
       // A refusal by the daily guard is no problem of the module, so the exit code stays 0. The
       // file has just been written, so the day it was modified agrees with its stamp.
       Healthy(m);
       m.Write("LASTTIME.DAT", TodayStamp() + "\r\n");
     },
     {{"/daily_guard/refused", "true"}, {"/exit_code", "0"}}},
    {"today's stamp written on another day",
     [](const ModuleDir& m) {
       // The same stamp on a file modified 31 days ago no longer refuses the day: the guard looks
       // at the modification date as well as at the text. Age has to follow Write here.
       Healthy(m);
       m.Write("LASTTIME.DAT", TodayStamp() + "\r\n");
       // The first factor is made 64 bits wide so that the whole product is: 2678400000000
       // microseconds do not fit in an int.
       m.Age("LASTTIME.DAT", int64_t{31} * 24 * 3600 * 1000000);
     },
     {{"/daily_guard/stamp", TodayStamp()}, {"/daily_guard/refused", "false"}}},
    {"texts shown as glyphs",
     [](const ModuleDir& m) {
       // Byte 0x81 in GamePath has to match the same byte in the directory's name on disk and
       // still be shown as a character. The odd handle goes to Bob, who has no shop, so Ann is
       // still the one owner looked up.
       Healthy(m);
       m.Config("H\x81ST\\");
       m.Remove("HOST/player.dat");
       m.Write("H\x81ST/player.dat", ImageOf(HostPlayers()));
       std::vector<ShopPlayerRec> roster = Roster();
       roster[1].SetHandle("\x1b[1m\"q\"\\");
       // The length is given because the text holds a NUL, at which a plain literal would end.
       roster[1].SetShopName(std::string("\xb0\x00\x7f", 3));
       m.Write("DATA/PLAYER.DAT", ImageOf(roster));
     },
     {{"/config/game_path", "H\u00fcST\\"},
      {"/config/directory", "$DIR/H\u00fcST"},
      {"/roster/records/1/handle", "\u2190[1m\"q\"\\"},
      {"/roster/records/1/shop_name", "\u2591 \u2302"},
      {"/fast_food/0/mail_file", "H\u00fcST\\Mail300.DAT"},
      {"/exit_code", "0"}}},
};

// Inspects in process with the case's variables and the fixed Now(). FakeProcesses takes the place
// of the machine's processes, so the verdict on a run lock does not depend on what happens to be
// running.
Report ModuleReportOf(const ModuleDir& m, const std::map<std::string, std::string>& env_vars = {}) {
  Environment env;
  for (const auto& [name, value] : env_vars) env.vars[name] = m.Expand(value);
  RealFileSystem fs;
  testing::FakeProcesses processes;
  return BuildModuleReport(ReadModule(m.Path(), env, fs, Now()), processes);
}

// Goes through the rendered text and back, so a document that is not valid JSON fails here as
// well.
Json ModuleReport(const ModuleDir& m, const std::map<std::string, std::string>& env_vars) {
  return Json::parse(RenderJson(ModuleReportOf(m, env_vars)));
}

// Const at() throws when a pointer leads nowhere. Catching that for each pointer turns it into a
// failure naming the case and the pointer, and the remaining values are still compared.
void ExpectValues(const Json& json, const Expectations& expect, const ModuleDir& m, const std::string& name) {
  for (const auto& [pointer, value] : expect) {
    try {
      EXPECT_EQ(Text(json.at(Json::json_pointer(pointer))), m.Expand(value)) << name << ": " << pointer;
    } catch (const Json::exception& missing) {
      ADD_FAILURE() << name << ": " << pointer << ": " << missing.what();
    }
  }
}

TEST(InspectModule, JsonReportsWhatTheRunWouldFind) {
  for (const ModuleCase& c : kModuleCases) {
    // A new directory for each case, so no file of one case is left for the next.
    ModuleDir m;
    c.setup(m);
    ExpectValues(ModuleReport(m, c.env), c.expect, m, c.name);
  }
}

// What the run did with a module, in the words of next_run: the day it
// began ("new_day", "resume"), or "refused N" when it stopped, with exit
// code N, before it began any.
std::string RunDid(const std::string& record, int exit_code) {
  // Looks in the run's log for the first line announcing a night. A run that began a day and
  // stopped later still counts as "new_day" or "resume", which the exit code alone could not tell.
  // With no such line, exit code 2 gives "refused 2".
  std::istringstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" tallyrn: night ") == std::string::npos) continue;
    return line.find(" mode=new") != std::string::npos ? "new_day" : "resume";
  }
  return "refused " + std::to_string(exit_code);
}

// For every module the inspector is shown, a run started on it afterwards
// does what the inspector said it would.
TEST(InspectModule, PredictsWhatTheRunDoes) {
  for (const ModuleCase& c : kModuleCases) {
    ModuleDir m;
    c.setup(m);
    // The inspection must come before the run, which changes the very files the prediction is
    // drawn from.
    const Json next = ModuleReport(m, c.env)["journal"]["next_run"];
    const std::string predicted =
        next["action"] == "refused" ? "refused " + Text(next["exit_code"]) : next["action"].get<std::string>();
    // The harness brings a directory of its own, and the log is written there, so the module holds
    // nothing but what the case wrote. The option -C points the run at the module.
    testing::RunHarness run;
    for (const auto& [name, value] : c.env) run.env.vars[name] = m.Expand(value);
    const std::string log = (run / "run.log").string();
    const Outcome outcome = run.Run({"-C", m.Path(), "--log", log});
    EXPECT_EQ(RunDid(testing::ReadBytes(log), outcome.exit_code), predicted) << c.name << ": " << outcome.detail;
  }
}

TEST(InspectModule, TextReportOfAHealthyModule) {
  ModuleDir m;
  Healthy(m);
  // Added so that the lock table and the list of problems are not empty in the text.
  m.Write("DATA/MINUS.DAX", "");
  m.Age("DATA/MINUS.DAX", 10000000);
  RealFileSystem fs;
  testing::FakeProcesses processes;
  const std::string text =
      RenderText(BuildModuleReport(ReadModule(m.Path(), Environment{}, fs, Now()), processes));
  // Compares the whole text, column widths included. The path stands last in the lock table, so
  // the length of the temporary directory's name does not shift the other columns.
  const std::string expected = Replace(Replace(m.Expand(
      "Module directory $DIR\n"
      "Program file: tallyrn\n"
      "\n"
      "DATA\\TALLYRN.RUN ($DIR/DATA/TALLYRN.RUN): absent: no run under way\n"
      "\n"
      "LASTTIME.DAT ($DIR/LASTTIME.DAT)\n"
      "  stamp \"1999\", modified $TODAY; today's stamp \"$STAMP\" ($TODAY)\n"
      "  a new day may start\n"
      "\n"
      "DATA\\TALLYRN.JNL ($DIR/DATA/TALLYRN.JNL): absent\n"
      "  a run started now starts a new day\n"
      "\n"
      "DATA\\SHOP.CFG ($DIR/DATA/SHOP.CFG)\n"
      "  GamePath \"HOST\\\" maps to $DIR/HOST\n"
      "\n"
      "DATA\\PLAYER.DAT ($DIR/DATA/PLAYER.DAT): 3 records\n"
      "  #  Handle  Name       Shop  Kind         Days  Kind 1  Kind 2  Other  Wages  Shop name\n"
      "  1  Ann     Ann Smith  yes   Fast-Food      41       1       1     18    120  Ann's Grill\n"
      "  2  bob     Bob        no    None            0       0       0     20      0\n"
      "  3  Cid     Cid        yes   Unknown (2)     0       0       0     20      0  Smithy\n"
      "\n"
      "HOST\\player.dat ($DIR/HOST/player.dat): 301 records\n"
      "\n"
      "Fast-Food shops and their owners in the host player file\n"
      "  #  Handle  Host #  Mail file         Gold  Bank\n"
      "  1  Ann        300  HOST\\Mail300.DAT    40  7000\n"
      "\n"
      "DATA\\MINUS.DAT ($DIR/DATA/MINUS.DAT): 2 entries\n"
      "  #  Name  Handle  Amount  Carried\n"
      "  1  NONE  NONE         0        0\n"
      "  2  Dee   dee        500        7\n"
      "\n"
      "Lock and temporary files\n"
      "  Name            Role                       Age  State                   Path\n"
      "  DATA\\MINUS.DAX  lock of DATA\\MINUS.DAT  10.0 s  stale, would be broken  $DIR/DATA/MINUS.DAX\n"
      "\n"
      "Problems\n"
      "  - DATA\\MINUS.DAX is 10.0 s old, left by a program that stopped: the run breaks it after waiting about 3 s\n"),
      "$STAMP", TodayStamp()), "$TODAY", TodayText());
  EXPECT_EQ(text, expected);
}

TEST(FileKind, TakenFromNameAndPlace) {
  // The name says which file it is and the directory decides between the two PLAYER.DATs: in DATA
  // it is the roster, elsewhere the host's. Letter case does not matter, and "." and ".." are
  // resolved first. The test creates none of these paths, so the text has to be enough.
  const std::pair<const char*, std::optional<FileKind>> cases[] = {
      {"/bbs/vendrake/DATA/PLAYER.DAT", FileKind::kRoster},
      {"/bbs/vendrake/data/player.dat", FileKind::kRoster},
      {"/bbs/vendrake/Data/Minus.Dat", FileKind::kLedger},
      {"/bbs/vendrake/DATA/SHOP.CFG", FileKind::kConfig},
      {"/bbs/vendrake/DATA/./../DATA/SHOP.CFG", FileKind::kConfig},
      {"/bbs/host/player.dat", FileKind::kHost},
      {"/bbs/host/Player.Dat", FileKind::kHost},
      {"/bbs/vendrake/PLAYER.DAT", FileKind::kHost},
      {"/bbs/host/MINUS.DAT", std::nullopt},
      {"/bbs/host/SHOP.CFG", std::nullopt},
      {"/bbs/vendrake/DATA/PLAYERS.DAT", std::nullopt},
      {"/bbs/vendrake/DATA", std::nullopt},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(DetectKind(path), kind) << path;
}

// A small module with something in every section: a found and a missing
// owner, one ledger entry, a stale lock.
void Small(const ModuleDir& m) {
  m.Config("HOST\\");
  m.Write("LASTTIME.DAT", "1999\r\n");
  // Two Fast-Food shops, of which Zed's has no owner in the host file.
  m.Write("DATA/PLAYER.DAT", ImageOf(std::vector<ShopPlayerRec>{AnnsGrill(), MakeShop("Zed", "Zed", 1, "Z")}));
  // Ann stands second, so her position counted from 0 is 1 and her mail file is Mail1.DAT.
  m.Write("HOST/player.dat", ImageOf(std::vector<HostPlayerRec>{MakeHost("Bob", 1, 2, 3), MakeHost("ANN", 40, 7000, 9)}));
  m.Write("DATA/MINUS.DAT", ImageOf(std::vector<DebtRecord>{Debt("Dee", "dee", 500, 7)}));
  m.Write("DATA/MINUS.DAX", "");
  m.Age("DATA/MINUS.DAX", 10000000);
}

TEST(InspectModule, JsonDocumentKeepsItsLayoutAndKeyOrder) {
  // Compares the raw text, because Json here is nlohmann::json, which sorts keys when it parses
  // and so hides a change of their order.
  ModuleDir m;
  Small(m);
  // A raw string, so a double backslash is two characters, as in the document itself. $DIR is put
  // in without JSON escaping, which works as long as the temporary path needs none.
  const std::string expected = Replace(Replace(m.Expand(R"({
  "directory": "$DIR",
  "program_file": "tallyrn",
  "run_lock": null,
  "daily_guard": {
    "file": "LASTTIME.DAT",
    "path": "$DIR/LASTTIME.DAT",
    "reason": null,
    "present": true,
    "stamp": "1999",
    "modified": "$TODAY",
    "today_stamp": "$STAMP",
    "today": "$TODAY",
    "stamped_today": false,
    "dated_ahead": false,
    "refused": false
  },
  "journal": {
    "file": "DATA\\TALLYRN.JNL",
    "path": "$DIR/DATA/TALLYRN.JNL",
    "reason": "No such file or directory",
    "present": false,
    "damage": null,
    "torn_bytes": 0,
    "day": null,
    "pass_complete": null,
    "handled_through": 0,
    "done": [],
    "under_way": null,
    "to_do": [],
    "next_run": {
      "action": "new_day",
      "record": null,
      "finish_first": null,
      "exit_code": null,
      "reason": null
    }
  },
  "config": {
    "file": "DATA\\SHOP.CFG",
    "path": "$DIR/DATA/SHOP.CFG",
    "reason": null,
    "present": true,
    "game_path": "HOST\\",
    "directory": "$DIR/HOST",
    "mapping_problem": null
  },
  "roster": {
    "file": "DATA\\PLAYER.DAT",
    "path": "$DIR/DATA/PLAYER.DAT",
    "reason": null,
    "records": [
      {
        "record": 1,
        "handle": "Ann",
        "name": "Ann Smith",
        "has_shop": true,
        "shop_name": "Ann's Grill",
        "kind": 1,
        "kind_name": "Fast-Food",
        "day_count": 41,
        "workers": {
          "kind1": 1,
          "kind2": 1,
          "other": 18
        },
        "wages": 120
      },
      {
        "record": 2,
        "handle": "Zed",
        "name": "Zed",
        "has_shop": true,
        "shop_name": "Z",
        "kind": 1,
        "kind_name": "Fast-Food",
        "day_count": 0,
        "workers": {
          "kind1": 0,
          "kind2": 0,
          "other": 20
        },
        "wages": 0
      }
    ],
    "partial_record_bytes": 0
  },
  "host_file": {
    "file": "HOST\\player.dat",
    "path": "$DIR/HOST/player.dat",
    "reason": null,
    "record_count": 2,
    "partial_record_bytes": 0
  },
  "fast_food": [
    {
      "record": 1,
      "handle": "Ann",
      "found": true,
      "host_position": 1,
      "mail_file": "HOST\\Mail1.DAT",
      "gold": 40,
      "bank": 7000
    },
    {
      "record": 2,
      "handle": "Zed",
      "found": false,
      "host_position": null,
      "mail_file": null,
      "gold": null,
      "bank": null
    }
  ],
  "ledger": {
    "file": "DATA\\MINUS.DAT",
    "path": "$DIR/DATA/MINUS.DAT",
    "reason": null,
    "present": true,
    "entries": [
      {
        "record": 1,
        "name": "Dee",
        "handle": "dee",
        "amount": 500,
        "carried": 7
      }
    ],
    "partial_record_bytes": 0
  },
  "locks_and_temporary_files": [
    {
      "name": "DATA\\MINUS.DAX",
      "path": "$DIR/DATA/MINUS.DAX",
      "role": "lock",
      "belongs_to": "DATA\\MINUS.DAT",
      "age_ms": 10000,
      "stale": true
    }
  ],
  "problems": [
    {
      "text": "the owner \"Zed\" of the Fast-Food shop in roster record 2 is not in HOST\\player.dat: the run ends that shop's day there, with no settlement, debt or mail",
      "error": null
    },
    {
      "text": "DATA\\MINUS.DAX is 10.0 s old, left by a program that stopped: the run breaks it after waiting about 3 s",
      "error": null
    }
  ],
  "exit_code": 1
}
)"), "$STAMP", TodayStamp()), "$TODAY", TodayText());
  // The rendered text ends in a newline, as the raw string does.
  EXPECT_EQ(RenderJson(ModuleReportOf(m)), expected);
}

TEST(InspectModule, TextCountsInWords) {
  struct Case {
    const char* name;
    std::function<void(const ModuleDir&)> setup;
    std::vector<std::string> lines;  // each a whole line of the text ($DIR expanded)
  };
  const Case cases[] = {
      {"one of each", Small,
       {"DATA\\PLAYER.DAT ($DIR/DATA/PLAYER.DAT): 2 records", "HOST\\player.dat ($DIR/HOST/player.dat): 2 records",
        "DATA\\MINUS.DAT ($DIR/DATA/MINUS.DAT): 1 entry"}},
      {"singular and partial",
       [](const ModuleDir& m) {
         // One byte and two bytes left over, so that both "1 byte" and "2 bytes" appear in a
         // single report.
         Small(m);
         m.Write("DATA/PLAYER.DAT", ImageOf(std::vector<ShopPlayerRec>{AnnsGrill()}) + "x");
         m.Write("HOST/player.dat", ImageOf(std::vector<HostPlayerRec>{MakeHost("ANN", 1, 2, 3)}) + "yy");
       },
       {"DATA\\PLAYER.DAT ($DIR/DATA/PLAYER.DAT): 1 record", "  and a partial record of 1 byte at the end",
        "HOST\\player.dat ($DIR/HOST/player.dat): 1 record", "  and a partial record of 2 bytes at the end",
        "  - DATA\\PLAYER.DAT ends in a partial record of 1 byte, which the run neither counts nor reads"}},
      {"none",
       [](const ModuleDir& m) {
         // Zero takes the plural, as in "0 records" and "0 entries".
         Small(m);
         m.Write("DATA/PLAYER.DAT", "");
         m.Write("DATA/MINUS.DAT", "");
       },
       {"DATA\\PLAYER.DAT ($DIR/DATA/PLAYER.DAT): 0 records", "DATA\\MINUS.DAT ($DIR/DATA/MINUS.DAT): 0 entries"}},
      {"configuration of one byte",
       [](const ModuleDir& m) {
         Small(m);
         m.Write("DATA/SHOP.CFG", "x");
       },
       {"  - DATA\\SHOP.CFG holds 1 byte, less than its 449-byte record: the run stops with error 100"}},
  };
  for (const Case& c : cases) {
    ModuleDir m;
    c.setup(m);
    // The newline put in front lets the first line be matched like the others: each is looked for
    // with a newline on both sides, so part of a line does not pass.
    const std::string text = "\n" + RenderText(ModuleReportOf(m));
    for (const std::string& line : c.lines) {
      EXPECT_NE(text.find("\n" + m.Expand(line) + "\n"), std::string::npos) << c.name << ": " << line << "\n" << text;
    }
  }
}

// The problems of `report` about names in more than one spelling.
std::vector<std::string> SpellingProblems(const Report& report) {
  // Keeps the report's order, so comparing the result with a list checks the order of the problems
  // too.
  std::vector<std::string> texts;
  for (const Problem& problem : report.problems) {
    if (problem.text.find(" spellings: ") != std::string::npos) {
      // Inside the report 0 stands for no error number; the JSON document shows it as null.
      EXPECT_EQ(problem.error, 0) << problem.text;
      texts.push_back(problem.text);
    }
  }
  return texts;
}

TEST(InspectModule, NamesInMoreThanOneSpelling) {
  struct Case {
    const char* name;
    std::function<void(const ModuleDir&)> setup;
    std::vector<std::string> problems;  // $DIR expanded
  };
  const Case cases[] = {
      {"one spelling each", Healthy, {}},
      {"every kind of name",
       [](const ModuleDir& m) {
         // Needs a file system that tells upper from lower case, or the second spelling would
         // overwrite the first. In each expected text the spelling used is the one that comes
         // first by byte value: MAIL300.DAT before Mail300.DAT before mail300.dat.
         Healthy(m);
         m.Write("lasttime.dat", "1999\r\n");
         m.Write("DATA/TALLYRN.JNL", "");
         m.Write("DATA/tallyrn.jnl", "");
         m.Write("DATA/shop.cfg", "");
         m.Write("DATA/player.dat", "");
         m.Write("DATA/Minus.Dat", "");
         // A full copy, because the run uses the upper-case spelling: an empty file there would
         // leave Ann without a record, and so without a mail file to report.
         m.Write("HOST/PLAYER.DAT", m.Read("HOST/player.dat"));
         for (const char* mail : {"HOST/Mail300.DAT", "HOST/mail300.dat", "HOST/MAIL300.DAT"}) m.Write(mail, "");
         for (const char* file : {"DATA/minus.dax", "DATA/$$shop$$.tmx", "DATA/$$shop$$.tmp", "HOST/Player.DaX",
                                  "HOST/player.dax", "HOST/Temp.IGX", "HOST/temp.igx", "HOST/Temp.IGM",
                                  "HOST/TEMP.IGM"}) {
           m.Write(file, "");
         }
         // These are written after their lower-case twins, unlike the ledger and the roster, so
         // the order of creation cannot be what decides.
         m.Write("DATA/MINUS.DAX", "");
         m.Write("DATA/$$SHOP$$.TMX", "");
         m.Write("DATA/$$SHOP$$.TMP", "");
       },
       {"LASTTIME.DAT exists in 2 spellings: the run uses $DIR/LASTTIME.DAT, not $DIR/lasttime.dat",
        "DATA\\TALLYRN.JNL exists in 2 spellings: the run uses $DIR/DATA/TALLYRN.JNL, not $DIR/DATA/tallyrn.jnl",
        "DATA\\SHOP.CFG exists in 2 spellings: the run uses $DIR/DATA/SHOP.CFG, not $DIR/DATA/shop.cfg",
        "DATA\\PLAYER.DAT exists in 2 spellings: the run uses $DIR/DATA/PLAYER.DAT, not $DIR/DATA/player.dat",
        "DATA\\MINUS.DAT exists in 2 spellings: the run uses $DIR/DATA/MINUS.DAT, not $DIR/DATA/Minus.Dat",
        "DATA\\MINUS.DAX exists in 2 spellings: the run uses $DIR/DATA/MINUS.DAX, not $DIR/DATA/minus.dax",
        "DATA\\$$SHOP$$.TMX exists in 2 spellings: the run uses $DIR/DATA/$$SHOP$$.TMX, not $DIR/DATA/$$shop$$.tmx",
        "DATA\\$$SHOP$$.TMP exists in 2 spellings: the run uses $DIR/DATA/$$SHOP$$.TMP, not $DIR/DATA/$$shop$$.tmp",
        "HOST\\player.dat exists in 2 spellings: the run uses $DIR/HOST/PLAYER.DAT, not $DIR/HOST/player.dat",
        "HOST\\Player.DaX exists in 2 spellings: the run uses $DIR/HOST/Player.DaX, not $DIR/HOST/player.dax",
        "HOST\\Temp.IGX exists in 2 spellings: the run uses $DIR/HOST/Temp.IGX, not $DIR/HOST/temp.igx",
        "HOST\\Temp.IGM exists in 2 spellings: the run uses $DIR/HOST/TEMP.IGM, not $DIR/HOST/Temp.IGM",
        "HOST\\Mail300.DAT exists in 3 spellings: the run uses $DIR/HOST/MAIL300.DAT, not $DIR/HOST/Mail300.DAT "
        "or $DIR/HOST/mail300.dat"}},
      {"the mail files of the owners the run finds, each once",
       [](const ModuleDir& m) {
         // The spellings of a mail file are looked up for the owners found, and two roster records
         // with one owner must give one problem, not two.
         Healthy(m);
         // Two shops of Ann's share her mail file.
         m.Write("DATA/PLAYER.DAT", ImageOf(std::vector<ShopPlayerRec>{AnnsGrill(), AnnsGrill()}));
         m.Write("HOST/mail300.dat", "");
         m.Write("HOST/MAIL300.DAT", "");
         m.Write("HOST/mail0.dat", "");  // no Fast-Food owner's
         m.Write("HOST/MAIL0.DAT", "");
       },
       {"HOST\\Mail300.DAT exists in 2 spellings: the run uses $DIR/HOST/MAIL300.DAT, not $DIR/HOST/mail300.dat"}},
  };
  for (const Case& c : cases) {
    ModuleDir m;
    c.setup(m);
    std::vector<std::string> expected;
    for (const std::string& problem : c.problems) expected.push_back(m.Expand(problem));
    const Report report = ModuleReportOf(m);
    EXPECT_EQ(SpellingProblems(report), expected) << c.name;
    // A problem like the others, in the text and in the JSON document.
    const std::string text = RenderText(report);
    const Json json = Json::parse(RenderJson(report));
    for (const std::string& problem : expected) {
      EXPECT_NE(text.find("\n  - " + problem + "\n"), std::string::npos) << c.name << "\n" << text;
      EXPECT_TRUE(std::any_of(json["problems"].begin(), json["problems"].end(), [&](const Json& entry) {
        // The entry must equal this whole object, so a further key or an error number would fail
        // as well.
        return entry == Json{{"text", problem}, {"error", nullptr}};
      })) << c.name << ": " << problem;
    }
    // A problem without an error number still makes the exit code 1.
    EXPECT_EQ(json["exit_code"], expected.empty() ? 0 : 1) << c.name;
  }
}

// `n` bytes of the sweep of every byte value, from `first` on, skipping
// those in `skip`.
std::string Sweep(int first, size_t n, const std::string& skip = "") {
  // Wraps from 255 to 0: Sweep(250, 8) gives 250 to 255, then 0 and 1. `skip` must leave at least
  // one byte value, or the loop would not end.
  std::string bytes;
  for (int b = first; bytes.size() < n; b = b == 255 ? 0 : b + 1) {
    if (skip.find(static_cast<char>(b)) == std::string::npos) bytes += static_cast<char>(b);
  }
  return bytes;
}

TEST(InspectModule, NoControlByteOfTheFilesReachesTheOutput) {
  // Every byte but NUL and the separators, in the module's directory, in
  // GamePath (so in the host's files, their locks and the mail file) and
  // in the records; and U+009B, a C1 control that is well-formed UTF-8.
  const std::string no_name_bytes("\0/\\", 3);
  // The name comes to 253 bytes (1 + 2 + 250), within the 255 that Linux file systems commonly
  // allow for one name. The host directory's name below comes to 243.
  ModuleDir m("m\xC2\x9B" + Sweep(1, 250, no_name_bytes));
  const std::string host_dir = "H\xC2\x9B" + Sweep(1, 240, no_name_bytes);
  m.Config(host_dir + "\\");
  // An escape sequence, DEL and two bytes above 0x7f, to reach the output through the stamp.
  m.Write("LASTTIME.DAT", "\x1b[2J\x7f\x9b\xff\r\n");
  std::vector<ShopPlayerRec> roster = {AnnsGrill()};
  std::vector<HostPlayerRec> host;
  // Sixteen steps of sixteen bytes, so the handles together hold each byte value once. The names
  // start at other offsets, which puts a given byte at a different place in each field.
  for (int first = 0; first < 256; first += 16) {
    ShopPlayerRec shop = MakeShop(Sweep(first, 16), Sweep(first + 3, 16), 1, Sweep(first + 7, 200));
    roster.push_back(shop);
    host.push_back(MakeHost(Sweep(first + 5, 16), 1, 2, 3));
  }
  // Gives Ann's Grill an owner, so that at least one row shows a mail file with the host
  // directory's bytes in it.
  host.push_back(MakeHost("ANN", 40, 7000, 9));
  m.Write("DATA/PLAYER.DAT", ImageOf(roster));
  m.Write(host_dir + "/player.dat", ImageOf(host));
  m.Write("DATA/MINUS.DAT", ImageOf(std::vector<DebtRecord>{Debt(Sweep(0, 30), Sweep(128, 30), 1, 1)}));
  m.Write(host_dir + "/Player.DaX", "");
  m.Write(host_dir + "/Temp.IGM", "");

  const Report report = ModuleReportOf(m);
  // Checked with ASSERT because the next line reads through the optional.
  ASSERT_NE(report.leftovers, std::nullopt);
  EXPECT_EQ(report.leftovers->size(), 2u);  // the names were found
  ASSERT_NE(report.owners, std::nullopt);
  // Ann's shop and the sixteen from the loop.
  EXPECT_EQ(report.owners->size(), 17u);
  const std::string text = RenderText(report);
  EXPECT_EQ(UnfitForDisplay(text, true), "");
  std::string json_text;
  ASSERT_NO_THROW(json_text = RenderJson(report));
  Json json;
  // The parser rejects text that is not well-formed UTF-8, so this checks the encoding too.
  ASSERT_NO_THROW(json = Json::parse(json_text));
  EXPECT_EQ(UnfitForDisplay(json_text, true), "");
  ExpectStringsFit(json);
  EXPECT_EQ(json["fast_food"][0]["found"], true);
}

TEST(DisplayPath, KeepsWellFormedUtf8AndShowsOtherBytesAsGlyphs) {
  // Well-formed UTF-8 passes unchanged, and each byte of an ill-formed sequence becomes one glyph,
  // so the two bytes C0 AF give two characters. U+009B is well formed but a control, and its two
  // bytes are shown singly as well. Literals are split before a "b" that would otherwise count as
  // part of the hexadecimal escape.
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/bbs/vendrake", "/srv/bbs/vendrake"},
      {"/srv/\u00fc\u20ac\U0001F600", "/srv/\u00fc\u20ac\U0001F600"},
      {"H\x81ST", "H\u00fcST"},                   // a code-page-437 byte from a file
      {"\xC0\xAF", "\u2514\u00bb"},               // overlong
      {"\xE2\x82", "\u0393\u00e9"},               // cut short
      {"\xED\xA0\x80", "\u03c6\u00e1\u00c7"},     // surrogate
      {"\xF4\x90\x80\x80", "\u2320\u00c9\u00c7\u00c7"},  // beyond U+10FFFF
      {"a\x1b" "b", "a\u2190b"},                  // control byte
      {"a\x7f", "a\u2302"},                      // DEL
      {"a\xC2\x9B" "b", "a\u252c\u00a2b"},          // U+009B, a C1 control
      {"\xC2\xA0", "\u00a0"},                     // U+00A0, the first character after C1
  };
  for (const auto& [path, shown] : cases) EXPECT_EQ(DisplayPath(path), shown) << path;
}

// One call of the built program, made from the module's root. A case that leaves `expect` empty is
// one that has to write to standard error instead of giving a document.
struct FileCase {
  const char* name;
  std::function<void(const ModuleDir&)> setup;
  std::vector<std::string> args;
  int exit_code;
  Expectations expect;  // on the JSON document, when --json is given
};

// The exit code follows what was found: 0 for nothing wrong, 1 for a problem without an error
// number, otherwise the error number itself, such as 2, 3 or 100. Faults of the command line give
// kUsageExit.
const FileCase kFileCases[] = {
    {"ledger by its name in any case", Healthy, {"--json", "data/minus.dat"}, 0,
     {{"/file", "data/minus.dat"},
      {"/kind", "ledger"},
      {"/ledger/path", "$DIR/DATA/MINUS.DAT"},
      {"/ledger/entries/1/amount", "500"}}},
    {"host file by --kind",
     [](const ModuleDir& m) { m.Write("backup.bin", ImageOf(HostPlayers())); },
     {"--json", "--kind", "host", "backup.bin"}, 0,
     {{"/kind", "host"},
      {"/host_file/record_count", "301"},
      {"/host_file/records/300/name", "ANN"},
      {"/host_file/records/300/bank", "7000"}}},
    {"roster with a partial record",
     [](const ModuleDir& m) { m.Write("DATA/PLAYER.DAT", ImageOf(Roster()) + "x"); },
     {"--json", "DATA/PLAYER.DAT"}, 1,
     {{"/kind", "roster"}, {"/roster/records", "array of 3"}, {"/roster/partial_record_bytes", "1"}}},
    {"configuration maps GamePath from its module, not from -C", Healthy,
     {"--json", "-C", "DATA", "DATA/SHOP.CFG"}, 0,
     {{"/kind", "config"}, {"/config/path", "$DIR/DATA/SHOP.CFG"}, {"/config/directory", "$DIR/HOST"}}},
    {"a copy of the configuration maps GamePath from -C, FILE from the start",
     [](const ModuleDir& m) {
       // Three directories that must not be confused: FILE is found from where the program
       // started, GamePath is mapped from the one -C names, and the module's own HOST is used for
       // neither. The name shop.bak tells no kind, hence --kind.
       Healthy(m);
       m.Write("copies/shop.bak", m.Read("DATA/SHOP.CFG"));
       // An empty file is enough; it is written so that other/HOST exists.
       m.Write("other/HOST/player.dat", "");
     },
     {"--json", "-C", "other", "--kind=config", "copies/shop.bak"}, 0,
     {{"/config/path", "$DIR/copies/shop.bak"}, {"/config/directory", "$DIR/other/HOST"}}},
    {"configuration shorter than its record",
     [](const ModuleDir& m) { m.Write("DATA/SHOP.CFG", "x"); },
     {"--json", "DATA/SHOP.CFG"}, 100, {{"/problems/0/error", "100"}}},
    {"missing file", [](const ModuleDir&) {}, {"--json", "DATA/PLAYER.DAT"}, 2,
     {{"/problems/0/text", "DATA/PLAYER.DAT cannot be read: No such file or directory (error 2)"}}},
    {"name of no known kind", Healthy, {"LASTTIME.DAT"}, kUsageExit, {}},
    {"unknown kind", Healthy, {"--kind", "mail", "LASTTIME.DAT"}, kUsageExit, {}},
    {"directory that is not there", Healthy, {"-C", "nowhere"}, 3, {}},
    {"directory that is not there, as JSON", Healthy, {"--json", "-C", "nowhere"}, 3,
     {{"/exit_code", "3"},
      {"/error", "cannot change to nowhere: No such file or directory (the directory is missing)"}}},
};

TEST(InspectFile, OneFileReportsOfTheBuiltProgram) {
  for (const FileCase& c : kFileCases) {
    ModuleDir m;
    c.setup(m);
    const testing::ProcessResult result = testing::RunProcess(TALLYRN_INSPECT_BINARY, c.args, m.root);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name << "\n" << result.out << result.err;
    if (c.expect.empty()) {
      // Checked apart from the JSON because there may be no document to parse; `continue` skips
      // the parsing, which would throw.
      EXPECT_NE(result.err, "") << c.name;
      continue;
    }
    ExpectValues(Json::parse(result.out), c.expect, m, c.name);
  }
}

TEST(InspectFile, CommandLineFaultsOfTheBuiltProgram) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-C"}, "option '-C' needs an argument"},
      {{"DATA/PLAYER.DAT", "HOST/player.dat"}, "unexpected argument 'HOST/player.dat': one FILE at most"},
      {{"--kind=host"}, "--kind needs a FILE"},
      {{"--kind=mail", "HOST/player.dat"}, "unknown kind 'mail'; KIND is roster, host, ledger or config"},
      {{"LASTTIME.DAT"},
       "cannot tell what LASTTIME.DAT is from its name; give --kind roster, host, ledger or config"},
  };
  // A healthy module, so the exit codes here come from the arguments and not from the files.
  ModuleDir m;
  Healthy(m);
  for (const auto& [args, message] : cases) {
    const testing::ProcessResult result = testing::RunProcess(TALLYRN_INSPECT_BINARY, args, m.root);
    EXPECT_EQ(result.exit_code, kUsageExit) << message;
    // A fault of the command line leaves standard output empty, so a program reading it gets no
    // half document.
    EXPECT_EQ(result.out, "") << message;
    EXPECT_EQ(result.err, "tallyrn-inspect: " + message + "\nTry 'tallyrn-inspect --help'.\n");
  }
  // --kind=KIND reads as --kind KIND does.
  const testing::ProcessResult result =
      testing::RunProcess(TALLYRN_INSPECT_BINARY, {"--kind=host", "HOST/player.dat"}, m.root);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The heading names the file as it was typed and the kind it was read as.
  EXPECT_NE(result.out.find("File HOST/player.dat, shown as host\n"), std::string::npos) << result.out;
}

TEST(InspectFile, HelpAndVersion) {
  ModuleDir m;
  for (const char* help : {"-h", "--help"}) {
    const testing::ProcessResult result = testing::RunProcess(TALLYRN_INSPECT_BINARY, {help}, m.root);
    EXPECT_EQ(result.exit_code, 0);
    // Help was asked for, so it goes to standard output with exit code 0, and standard error stays
    // empty.
    EXPECT_EQ(result.out, kHelpText);
    EXPECT_EQ(result.err, "");
  }
  const testing::ProcessResult result = testing::RunProcess(TALLYRN_INSPECT_BINARY, {"--version"}, m.root);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, std::string("tallyrn-inspect ") + TALLYRN_VERSION + "\n");
}

// The bytes of the file at `path`, read without touching its access time.
std::string ReadUntouched(const std::filesystem::path& path) {
  // A plain read could move the access time, and the snapshot taken after the inspections would
  // then differ by the test's own doing. Linux grants O_NOATIME to a file's owner, which the test
  // is for files it wrote.
  const int fd = open(path.c_str(), O_RDONLY | O_NOATIME);
  EXPECT_GE(fd, 0) << path;
  std::string bytes;
  char buffer[4096];
  // Stops at the end of the file and equally on an error. If the open failed, the read returns -1
  // and the result is empty, with the failure already recorded above.
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(got));
  close(fd);
  return bytes;
}

// Every entry under `root` with its bytes and times; the access time only
// for files, since listing a directory may touch it.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st;
    // Uses lstat so that a symbolic link is recorded as itself and not as its target.
    EXPECT_EQ(lstat(entry.path().c_str(), &st), 0);
    // The change time is included because a program can set a modification time back but not this
    // one.
    std::string state = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
                        std::to_string(st.st_ctim.tv_nsec);
    // Regular files alone are read, as opening a FIFO would wait. The access time comes from the
    // lstat made before the reading.
    if (S_ISREG(st.st_mode)) {
      state += " " + std::to_string(st.st_atim.tv_sec) + "." + std::to_string(st.st_atim.tv_nsec) + " " +
               ReadUntouched(entry.path());
    }
    // Keyed by path in a sorted map, so the order in which the directory is listed does not
    // matter, and a file added or removed shows as a key too many or too few.
    entries[entry.path().string()] = state;
  }
  return entries;
}

TEST(InspectModule, WritesNothing) {
  ModuleDir m;
  Healthy(m);
  // A stale lock, a leftover temporary file and an old mail file are things a run would break,
  // replace or write to. The inspector must report on the module and leave them as they are.
  m.Write("DATA/MINUS.DAX", "");
  m.Age("DATA/MINUS.DAX", 10000000);
  m.Write("HOST/Temp.IGM", "");
  m.Write("HOST/Mail300.DAT", "old mail\r\n\x1a");
  const std::map<std::string, std::string> before = Snapshot(m.root);
  // Covers both forms of the module report and both ways of choosing a single file's kind, by its
  // name and by --kind.
  const std::vector<std::string> runs[] = {{}, {"--json"}, {"DATA/PLAYER.DAT"}, {"--kind", "host", "HOST/player.dat"}};
  for (const std::vector<std::string>& args : runs) {
    const testing::ProcessResult result = testing::RunProcess(TALLYRN_INSPECT_BINARY, args, m.root);
    // The stale lock and the leftover file make 1 the expected code for the module reports, and
    // the single files give 0. Anything higher means the inspection failed, and an unchanged
    // directory would then prove little.
    EXPECT_LE(result.exit_code, 1) << result.err;
  }
  // One comparison after all four runs. It includes access times, so the inspector's own reads
  // must not move them either.
  EXPECT_EQ(Snapshot(m.root), before);
}

}  // namespace
}  // namespace tallyrn::inspect
