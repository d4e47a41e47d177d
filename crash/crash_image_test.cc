// The built program's night cut short on real file systems: a module on a
// loop-mounted ext4, XFS or Btrfs image, the program killed (SIGKILL, by
// strace, as it enters one of the calls that change its files) and the image
// copied at once, and again once the file system has committed on its own
// (ext4 after 5 s, XFS after 30 s, Btrfs when its commit is asked for).
// Data still in the page cache of the mounted file system has not reached
// the image, so each copy is what a power cut at that moment would leave;
// metadata the file system committed meanwhile has. Each copy is then
// mounted (its journal replayed) and run again until the night is finished,
// as the machine's next start would, and must hold one night:
// every shop settled once, its statement agreeing with the host record and
// the ledger, nothing torn or zeroed, nothing of the night's left behind, a
// further start refused as already run.
//
// Needs root, loop devices, mkfs.ext4, mkfs.xfs, mkfs.btrfs and strace,
// and a kernel that mounts copies of one image side by side; skipped
// without them. `make crash-test` runs it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "economy/records.h"
#include "image_tools.h"
#include "run/shop_config.h"
#include "support/harness.h"
#include "support/process_night.h"
#include "support/statements.h"
#include "support/traced_calls.h"

namespace tallyrn {
namespace {

namespace fs = std::filesystem;
using crash::CommandResult;
using crash::CopyImage;
using crash::LoopMount;
using crash::RunCommand;
using crash::Tail;
using testing::MakeHost;
using testing::MakeShop;
using testing::ReadBytes;
using testing::TracedCall;
using testing::WriteBytes;
using Clock = std::chrono::steady_clock;

// The module: four Fast-Food shops, the even ones paying and the odd ones
// running into debt (the first debtor creates the ledger, the second appends
// to it), shops 0 and 3 with a mail file from an earlier day, 1 and 2
// without one.
constexpr int kShops = 4;
constexpr char kEarlierMail[] = "earlier mail\r\n";

std::string Owner(int i) { return "Owner" + std::to_string(i); }
bool Debtor(int i) { return i % 2 == 1; }
bool HasEarlierMail(int i) { return i % 3 == 0; }
std::string MailName(int i) { return "Mail" + std::to_string(i) + ".DAT"; }

ShopPlayerRec ShopRecord(int i) {
  ShopPlayerRec shop = MakeShop(Owner(i), "U", 1);
  shop.SetDayCount(static_cast<uint16_t>(i));
  return shop;
}

// A debtor's bank is overdrawn by more than a day can take in, so that its
// costs always pass what it has.
HostPlayerRec OwnerRecord(int i) {
  return MakeHost(Owner(i), Debtor(i) ? 1000 : 5000, Debtor(i) ? -20000000 : 2000000, 40 + i);
}

void MakeModule(const fs::path& dir) {
  testing::MakeBuiltProgramModule(dir);
  std::vector<ShopPlayerRec> roster;
  std::vector<HostPlayerRec> hosts;
  for (int i = 0; i < kShops; ++i) {
    roster.push_back(ShopRecord(i));
    hosts.push_back(OwnerRecord(i));
    if (HasEarlierMail(i)) WriteBytes(dir / "HOST" / MailName(i), kEarlierMail);
  }
  WriteBytes(dir / "DATA" / "PLAYER.DAT", ImageOf(roster));
  WriteBytes(dir / "HOST" / "player.dat", ImageOf(hosts));
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The names in `dir`.
std::set<std::string> NamesIn(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) names.insert(entry.path().filename());
  return names;
}

// "at 14: 500 NUL bytes" for the first run of NULs in `bytes`, or "".
std::string NulRun(const std::string& bytes) {
  const size_t first = bytes.find('\0');
  if (first == std::string::npos) return "";
  size_t end = bytes.find_first_not_of('\0', first);
  if (end == std::string::npos) end = bytes.size();
  return "at " + std::to_string(first) + ": " + std::to_string(end - first) + " NUL bytes (" +
         std::to_string(std::count(bytes.begin(), bytes.end(), '\0')) + " in all, file " +
         std::to_string(bytes.size()) + " bytes)";
}

// The names in the module that are not among its files after a night
// (the night's lock files and temporary files), comma separated.
std::string LeftBehind(const fs::path& dir) {
  std::set<std::string> left;
  for (const std::string& name : NamesIn(dir)) {
    if (name != "tallyrn" && name != "DATA" && name != "HOST" && name != "LASTTIME.DAT" && name != "lost+found") {
      left.insert(name);
    }
  }
  for (const std::string& name : NamesIn(dir / "DATA")) {
    if (name != "SHOP.CFG" && name != "PLAYER.DAT" && Upper(name) != "MINUS.DAT" && name != "TALLYRN.JNL") {
      left.insert("DATA/" + name);
    }
  }
  for (const std::string& name : NamesIn(dir / "HOST")) {
    bool mail = false;
    for (int i = 0; i < kShops; ++i) mail = mail || name == MailName(i);
    if (name != "player.dat" && !mail) left.insert("HOST/" + name);
  }
  std::string names;
  for (const std::string& name : left) names += (names.empty() ? "" : ", ") + name;
  return names;
}

// What in the module in `dir` is not the end of exactly one night from
// MakeModule's start; empty when it is.
std::vector<std::string> NightProblems(const fs::path& dir) {
  std::vector<std::string> problems;
  auto problem = [&](const std::string& text) { problems.push_back(text); };
  const std::string roster = ReadBytes(dir / "DATA" / "PLAYER.DAT");
  const std::string hosts = ReadBytes(dir / "HOST" / "player.dat");
  if (roster.size() != kShops * ShopPlayerRec::kSize) {
    problem("DATA/PLAYER.DAT is " + std::to_string(roster.size()) + " bytes, not " +
            std::to_string(kShops * ShopPlayerRec::kSize));
    return problems;
  }
  if (hosts.size() != kShops * HostPlayerRec::kSize) {
    problem("HOST/player.dat is " + std::to_string(hosts.size()) + " bytes, not " +
            std::to_string(kShops * HostPlayerRec::kSize));
    return problems;
  }
  std::string ledger_name;
  for (const std::string& name : NamesIn(dir / "DATA")) {
    if (Upper(name) == "MINUS.DAT") ledger_name = name;
  }
  const std::string ledger = ledger_name.empty() ? "" : ReadBytes(dir / "DATA" / ledger_name);

  for (int i = 0; i < kShops; ++i) {
    const std::string shop = "shop " + std::to_string(i) + " (" + Owner(i) + ", " +
                             (Debtor(i) ? "runs into debt" : "pays") + ", " +
                             (HasEarlierMail(i) ? "earlier mail" : "no earlier mail") + "): ";
    const ShopPlayerRec record = RecordAt<ShopPlayerRec>(roster, i);
    if (record.DayCount() != i + 1) {
      problem(shop + "DayCount " + std::to_string(record.DayCount()) + ", not " + std::to_string(i + 1));
    }
    const ShopPlayerRec made = ShopRecord(i);
    if (record.Handle().str() != made.Handle().str() || record.ShopName().str() != made.ShopName().str()) {
      problem(shop + "roster record torn: handle \"" + record.Handle().str() + "\", shop \"" +
              record.ShopName().str() + "\"");
    }

    const fs::path mail_path = dir / "HOST" / MailName(i);
    if (!fs::exists(mail_path)) {
      problem(shop + "no HOST/" + MailName(i));
      continue;
    }
    const std::string mail = ReadBytes(mail_path);
    if (const std::string nuls = NulRun(mail); !nuls.empty()) {
      problem(shop + "HOST/" + MailName(i) + " holds NULs " + nuls);
    }
    if (HasEarlierMail(i) && mail.compare(0, sizeof kEarlierMail - 1, kEarlierMail) != 0) {
      problem(shop + "the earlier mail is not kept at the start of HOST/" + MailName(i));
    }
    if (const size_t n = testing::Count(mail, "Good luck tommorow.."); n != 1) {
      problem(shop + std::to_string(n) + " statements in HOST/" + MailName(i) + " (" +
              std::to_string(mail.size()) + " bytes)");
      continue;
    }

    const HostPlayerRec host = RecordAt<HostPlayerRec>(hosts, i);
    const int64_t bank = testing::StatementValue(mail, "Bank account now: `0");
    const int64_t gold = testing::StatementValue(mail, "Gold in hand now: `0");
    if (bank != host.Bank() || gold != host.Gold()) {
      problem(shop + "statement says bank " + std::to_string(bank) + ", gold " + std::to_string(gold) +
              "; host record holds bank " + std::to_string(host.Bank()) + ", gold " + std::to_string(host.Gold()));
    }
    // Every byte of the host record but gold and bank is as it was made.
    HostPlayerRec expected = OwnerRecord(i);
    expected.SetGold(host.Gold());
    expected.SetBank(host.Bank());
    if (expected.bytes != host.bytes) problem(shop + "host record torn: bytes other than gold and bank changed");

    const int64_t debt = testing::StatementValue(mail, "YOU NEED TO REPAY US: ");
    if ((debt != INT64_MIN) != Debtor(i)) {
      problem(shop + (Debtor(i) ? "statement owes no debt" : "statement owes a debt of " + std::to_string(debt)));
    }
    int64_t owed = 0;
    for (const DebtRecord& entry : WholeRecords<DebtRecord>(ledger)) {
      if (entry.Handle().str() == Owner(i)) owed += entry.Amount();
    }
    if (owed != (debt == INT64_MIN ? 0 : debt)) {
      problem(shop + "ledger holds " + std::to_string(owed) + " for it, statement's debt " +
              (debt == INT64_MIN ? "none" : std::to_string(debt)));
    }
  }

  // The ledger the night made: its default record, then one entry for each
  // debtor.
  if (ledger_name.empty()) {
    problem("no DATA/Minus.DAT");
  } else {
    if (ledger.size() % DebtRecord::kSize != 0) {
      problem("DATA/" + ledger_name + " is " + std::to_string(ledger.size()) + " bytes, not whole records");
    }
    const std::vector<DebtRecord> entries = WholeRecords<DebtRecord>(ledger);
    std::map<std::string, int> entries_of;
    for (size_t k = 0; k < entries.size(); ++k) {
      const DebtRecord& entry = entries[k];
      const std::string where = "DATA/" + ledger_name + " record " + std::to_string(k) + ": ";
      if (std::all_of(entry.bytes.begin(), entry.bytes.end(), [](uint8_t b) { return b == 0; })) {
        problem(where + "all zeros");
        continue;
      }
      if (k == 0) {
        if (entry.bytes != DebtRecord::Default().bytes) problem(where + "not the ledger's default record");
        continue;
      }
      const std::string handle = entry.Handle().str();
      const bool debtor = handle.rfind("Owner", 0) == 0 && handle.size() == 6 && handle[5] >= '0' &&
                          handle[5] < '0' + kShops && Debtor(handle[5] - '0');
      if (!debtor || entry.Amount() <= 0) {
        problem(where + "handle \"" + handle + "\", amount " + std::to_string(entry.Amount()) +
                ": no debtor's entry");
      } else if (++entries_of[handle] == 2) {
        problem(where + "a second entry for " + handle);
      }
    }
  }

  const std::string stamp = ReadBytes(dir / "LASTTIME.DAT");
  if (stamp.empty() || stamp.find('\0') != std::string::npos) {
    problem("LASTTIME.DAT " + (stamp.empty() ? std::string("empty") : "holds NULs " + NulRun(stamp)));
  }

  // Nothing of the night's own left behind: lock files would hold the host
  // game and the module's programs off, temporary files are the night's.
  if (const std::string left = LeftBehind(dir); !left.empty()) problem("left in the module: " + left);
  return problems;
}

// What a cut left for the next run to mend, as it stands before that run:
// the bytes the file system had not written (NULs in a text file, a ledger
// record of zeros, an empty stamp or lock) and the night's lock and
// temporary files; "" when none of that is there.
std::string DamageFound(const fs::path& dir) {
  std::vector<std::string> found;
  for (int i = 0; i < kShops; ++i) {
    const fs::path mail = dir / "HOST" / MailName(i);
    if (!fs::exists(mail)) continue;
    if (const std::string nuls = NulRun(ReadBytes(mail)); !nuls.empty()) {
      found.push_back("HOST/" + MailName(i) + " " + nuls);
    }
  }
  for (const std::string& name : NamesIn(dir / "DATA")) {
    if (Upper(name) != "MINUS.DAT") continue;
    const std::string ledger = ReadBytes(dir / "DATA" / name);
    size_t zeros = 0;
    for (const DebtRecord& entry : WholeRecords<DebtRecord>(ledger)) {
      zeros += std::all_of(entry.bytes.begin(), entry.bytes.end(), [](uint8_t b) { return b == 0; }) ? 1 : 0;
    }
    if (zeros != 0) found.push_back("DATA/" + name + " " + std::to_string(zeros) + " records of zeros");
    if (ledger.size() % DebtRecord::kSize != 0) {
      found.push_back("DATA/" + name + " " + std::to_string(ledger.size()) + " bytes, a record cut short");
    }
  }
  for (const char* name : {"LASTTIME.DAT", "DATA/TALLYRN.JNL", "DATA/TALLYRN.RUN"}) {
    if (!fs::exists(dir / name)) continue;
    const std::string bytes = ReadBytes(dir / name);
    if (bytes.empty()) {
      found.push_back(std::string(name) + " empty");
    } else if (const std::string nuls = NulRun(bytes); !nuls.empty()) {
      found.push_back(std::string(name) + " " + nuls);
    } else if (std::string(name) == "DATA/TALLYRN.RUN") {
      found.push_back("DATA/TALLYRN.RUN " + std::to_string(bytes.size()) + " bytes");
    }
  }
  if (const std::string left = LeftBehind(dir); !left.empty()) found.push_back("present: " + left);
  std::string text;
  for (const std::string& each : found) text += (text.empty() ? "" : "; ") + each;
  return text;
}

struct FileSystemCase {
  const char* name;
  const char* mkfs;
  std::vector<std::string> mkfs_args;
  const char* type;
  const char* options;
  int image_mib;
};

void PrintTo(const FileSystemCase& c, std::ostream* out) { *out << c.name; }

// When metadata not yet synced is committed without anyone asking: ext4's
// journal commits every 5 s (its default, not changed here), XFS pushes its
// log every fs.xfs.xfssyncd_centisecs (30 s by default). A copy taken this
// long after the cut shows what the file system committed meanwhile; data
// still in the page cache is written back only much later.
int CommitDelaySeconds(const std::string& type) {
  if (type != "xfs") return 5;
  std::ifstream in("/proc/sys/fs/xfs/xfssyncd_centisecs");
  int centiseconds = 3000;
  in >> centiseconds;
  return (centiseconds + 99) / 100;
}

// Brings the cut night's file system, mounted on `dir`, to the commit it
// makes on its own after the cut at `cut_at`, and says when the copy that
// follows is taken ("after 7 s"); "" with `error` set when it cannot. ext4
// and XFS are waited for. Btrfs commits every commit= seconds, which its
// mount sets beyond the test's span so that the commit falls at no chance
// moment of the night or before the first copy; that same commit (its
// metadata, no write-back of dirty data) is asked for instead.
std::string CommitOnItsOwn(const std::string& type, const fs::path& dir, Clock::time_point cut_at,
                           std::string* error) {
  if (type == "btrfs") return crash::CommitBtrfs(dir, error) ? "after its commit" : "";
  std::this_thread::sleep_until(cut_at + std::chrono::seconds(CommitDelaySeconds(type) + 2));
  const double waited = std::chrono::duration<double>(Clock::now() - cut_at).count();
  return "after " + std::to_string(static_cast<int>(waited)) + " s";
}

// Where a night is cut: as the program enters `call` (the call's name and
// its ordinal among the night's calls of that name); none for a night run
// to its end.
struct CrashPoint {
  std::optional<TracedCall> call;
  std::string why;  // what makes it a point of its own, when something does

  std::string Text() const { return call ? call->Text() : "the finished night, not cut"; }
};

// Up to `spread` of the night's changes evenly over the night, and those
// that the file systems are known to treat unkindly: the sync of an append
// to a file that already held data (the new length can be committed before
// the data arrives), and the sync of the stamp (rewritten in place). And the
// first sync of the host file: made in the pause after its record, once
// the mail's sync has returned, with nothing of the record yet told done.
std::vector<CrashPoint> ChoosePoints(const std::vector<TracedCall>& calls, size_t spread) {
  std::vector<size_t> changes;
  for (size_t k = 0; k < calls.size(); ++k) {
    if (calls[k].ChangesFiles()) changes.push_back(k);
  }
  std::map<size_t, std::string> chosen;  // by position in the night
  bool host_sync_chosen = false;
  for (size_t j = 0; j < spread && !changes.empty(); ++j) {
    const size_t at = spread == 1 ? 0 : j * (changes.size() - 1) / (spread - 1);
    chosen.emplace(changes[at], "");
  }
  for (size_t n = 0; n < changes.size(); ++n) {
    const TracedCall& call = calls[changes[n]];
    const auto span = call.WriteSpan();
    const bool append = span && span->first > 0 &&
                        (call.target.rfind("HOST/Mail", 0) == 0 || Upper(call.target) == "DATA/MINUS.DAT");
    if (append) {
      for (size_t m = n + 1; m < changes.size(); ++m) {
        const TracedCall& next = calls[changes[m]];
        if (next.target == call.target && (next.name == "fsync" || next.name == "fdatasync")) {
          chosen[changes[m]] = "the sync after an append to " + call.target + " as it held " +
                               std::to_string(span->first) + " bytes";
          break;
        }
      }
    }
    if (call.target == "LASTTIME.DAT" && call.name == "fsync") chosen[changes[n]] = "the stamp's sync";
    if (!host_sync_chosen && call.target == "HOST/player.dat" && call.name == "fsync") {
      chosen[changes[n]] = "the host file's sync in the pause after its record";
      host_sync_chosen = true;
    }
  }
  std::vector<CrashPoint> points;
  for (const auto& [at, why] : chosen) points.push_back({calls[at], why});
  points.push_back({std::nullopt, "a cut some seconds after the night ended"});
  return points;
}

// One copy of an image, mounted and run again.
struct CopyOutcome {
  std::string when;  // "at once", "after 7 s"
  std::vector<int> reruns;
  int start_after = -1;
  std::vector<std::string> notes;  // what the report tells that is not wrong
  std::vector<std::string> problems;
};

// Sets back the modification time of the run lock files in `dir`'s DATA
// (the lock and its breaker) by ten minutes; false when there are none.
bool AgeRunLock(const fs::path& dir) {
  bool any = false;
  for (const std::string& name : NamesIn(dir / "DATA")) {
    if (Upper(name).rfind("TALLYRN.RUN", 0) != 0) continue;
    const fs::path path = dir / "DATA" / name;
    std::error_code ec;
    fs::last_write_time(path, fs::last_write_time(path, ec) - std::chrono::minutes(10), ec);
    any = true;
  }
  return any;
}

struct PointOutcome {
  std::string killed;  // the call the kill came at, when the cut run's own log shows another file
  std::vector<std::string> problems;
  std::vector<CopyOutcome> copies;
  double seconds = 0;
};

std::string Codes(const std::vector<int>& codes) {
  std::string text;
  for (int code : codes) text += (text.empty() ? "" : ",") + std::to_string(code);
  return text.empty() ? "-" : text;
}

class CrashImage : public ::testing::TestWithParam<FileSystemCase> {
 protected:
  const FileSystemCase& fs_case() const { return GetParam(); }

  // Mounts the copy `image` on `dir`, runs the program until the night is
  // finished (a run may stop on damage that a run after it mends, as after
  // a kill), then once more, and judges the module.
  CopyOutcome Judge(const fs::path& image, const fs::path& dir, const std::string& when) const {
    CopyOutcome outcome;
    outcome.when = when;
    fs::create_directories(dir);
    LoopMount mount(image, dir, fs_case().type, fs_case().options);
    if (!mount.mounted()) {
      outcome.problems.push_back("the copy does not mount: " + mount.error());
      return outcome;
    }
    if (const std::string found = DamageFound(dir); !found.empty()) outcome.notes.push_back("found: " + found);
    const std::string program = (dir / "tallyrn").string();
    CommandResult run;
    bool aged = false;
    for (int n = 0; n < 3; ++n) {
      run = RunCommand({program}, dir);
      outcome.reruns.push_back(run.status);
      if (run.status == 0 || run.status == 2) break;
      // A run lock the cut left is held against a start for 120 s after its
      // last write unless its holder can be told gone. After a real power
      // cut the next start comes after the machine's restart, so the lock
      // is aged by that much, once, and that start does not count.
      if (run.status == 75 && !aged) {
        aged = true;
        if (AgeRunLock(dir)) {
          outcome.notes.push_back("75: refused for the run lock the cut left, which was then aged");
          --n;
        }
      }
    }
    if (run.status != 0 && run.status != 2) {
      outcome.problems.push_back("the runs after the cut exited " + Codes(outcome.reruns) +
                                 "; the last said: " + Tail(run.output));
    }
    CommandResult start = RunCommand({program}, dir);
    outcome.start_after = start.status;
    if (start.status != 2) {
      outcome.problems.push_back("a start after the night exited " + std::to_string(start.status) +
                                 ", not 2 (already run): " + Tail(start.output, 300));
    }
    for (std::string& problem : NightProblems(dir)) outcome.problems.push_back(std::move(problem));
    if (!mount.Release()) outcome.problems.push_back("unmounting the copy: " + mount.error());
    return outcome;
  }

  // Cuts a fresh copy of the module's image at `point` and judges the two
  // copies of it.
  PointOutcome Cut(const fs::path& pristine, const fs::path& work, const CrashPoint& point) const {
    const Clock::time_point began = Clock::now();
    PointOutcome outcome;
    fs::create_directories(work / "night");
    const fs::path image = work / "night.img";
    std::string error;
    if (!CopyImage(pristine, image, &error)) {
      outcome.problems.push_back(error);
      return outcome;
    }
    LoopMount night(image, work / "night", fs_case().type, fs_case().options);
    if (!night.mounted()) {
      outcome.problems.push_back("a fresh copy of the module's image does not mount: " + night.error());
      return outcome;
    }
    const fs::path module = work / "night";
    const std::string program = (module / "tallyrn").string();
    if (point.call) {
      const TracedCall& call = *point.call;
      const fs::path log = work / "cut.trace";
      const std::string inject = call.name + ":signal=SIGKILL:when=" + std::to_string(call.ordinal);
      CommandResult cut = RunCommand({"strace", "-f", "-qq", "-y", "-o", log.string(), "-e", "trace=" + call.name,
                                      "-e", "inject=" + inject, program},
                                     module);
      if (cut.status != 128 + SIGKILL) {
        outcome.problems.push_back("the night was not cut at " + call.Text() + ": the program exited " +
                                   std::to_string(cut.status) + ": " + Tail(cut.output, 300));
      }
      for (const TracedCall& made : testing::ParseTrace(ReadBytes(log), module)) {
        if (made.ordinal != call.ordinal) continue;
        // The run lock's own name holds the process number, and a
        // statement's length the day's draws: only another file is another
        // point.
        auto file = [](const std::string& target) { return target.substr(0, target.find(".new.")); };
        if (file(made.target) != file(call.target)) outcome.killed = made.Text();
      }
    } else {
      CommandResult run = RunCommand({program}, module);
      if (run.status != 0) {
        outcome.problems.push_back("the night exited " + std::to_string(run.status) + ": " + Tail(run.output));
      }
    }
    const Clock::time_point cut_at = Clock::now();
    if (!outcome.problems.empty()) return outcome;

    // At once: nothing but what the program synced and what the file system
    // wrote on its own so far.
    if (!CopyImage(image, work / "at-once.img", &error)) {
      outcome.problems.push_back(error);
      return outcome;
    }
    outcome.copies.push_back(Judge(work / "at-once.img", work / "at-once", "at once"));
    fs::remove(work / "at-once.img");

    // Once the file system has committed on its own.
    const std::string when = CommitOnItsOwn(fs_case().type, module, cut_at, &error);
    if (when.empty() || !CopyImage(image, work / "later.img", &error)) {
      outcome.problems.push_back(error);
      return outcome;
    }
    if (!night.Release()) outcome.problems.push_back("unmounting the cut night: " + night.error());
    fs::remove(image);
    outcome.copies.push_back(Judge(work / "later.img", work / "later", when));
    fs::remove(work / "later.img");
    outcome.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    return outcome;
  }
};

TEST_P(CrashImage, NightCutAtItsFileChangesEndsAsOneNight) {
  const Clock::time_point began = Clock::now();
  if (geteuid() != 0) GTEST_SKIP() << "needs root: loop devices are attached and mounted";
  if (!fs::exists("/dev/loop-control")) GTEST_SKIP() << "no /dev/loop-control: no loop devices here";
  for (const char* tool : {"losetup", "mount", "umount", "cp", "strace", fs_case().mkfs}) {
    if (!crash::FindTool(tool)) GTEST_SKIP() << tool << " not found";
  }
  CommandResult probe = RunCommand({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=none", "-e",
                                    "inject=getpid:signal=SIGKILL:when=1", "/bin/true"});
  if (probe.status != 0) GTEST_SKIP() << "strace cannot trace and inject here: " << Tail(probe.output, 300);
  // A sanitizer build of the program cannot look for leaks under ptrace.
  // Set before any thread starts a command.
  if (const std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
      asan.find("detect_leaks") == std::string::npos) {
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
  }

  testing::TempDir root;
  const fs::path pristine = root / "module.img";
  {
    std::ofstream create(pristine);
  }
  fs::resize_file(pristine, static_cast<uintmax_t>(fs_case().image_mib) << 20);
  std::vector<std::string> mkfs = {fs_case().mkfs};
  mkfs.insert(mkfs.end(), fs_case().mkfs_args.begin(), fs_case().mkfs_args.end());
  mkfs.push_back(pristine.string());
  if (CommandResult made = RunCommand(mkfs); made.status != 0) {
    GTEST_SKIP() << fs_case().mkfs << " failed: " << Tail(made.output, 300);
  }
  {
    fs::create_directories(root / "make");
    LoopMount mount(pristine, root / "make", fs_case().type, fs_case().options);
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount the image: " << mount.error();
    MakeModule(root / "make");
    ASSERT_TRUE(mount.Release()) << mount.error();
  }
  // Copies of the image are mounted beside it and beside one another: the
  // file system must tell apart two that carry one UUID (XFS is told
  // nouuid; Btrfs gives a copy a temporary fsid of its own since Linux 6.7).
  {
    ASSERT_TRUE(CopyImage(pristine, root / "twin1.img", nullptr));
    ASSERT_TRUE(CopyImage(pristine, root / "twin2.img", nullptr));
    fs::create_directories(root / "twin1");
    fs::create_directories(root / "twin2");
    LoopMount first(root / "twin1.img", root / "twin1", fs_case().type, fs_case().options);
    ASSERT_TRUE(first.mounted()) << first.error();
    LoopMount second(root / "twin2.img", root / "twin2", fs_case().type, fs_case().options);
    if (!second.mounted()) {
      GTEST_SKIP() << "two copies of one " << fs_case().type << " image do not mount side by side here: "
                   << second.error();
    }
  }
  fs::remove(root / "twin1.img");
  fs::remove(root / "twin2.img");

  // The night uncut, traced: its calls, and a check that the module and
  // the judgement agree when nothing goes wrong.
  std::vector<TracedCall> calls;
  {
    ASSERT_TRUE(CopyImage(pristine, root / "traced.img", nullptr));
    fs::create_directories(root / "traced");
    LoopMount mount(root / "traced.img", root / "traced", fs_case().type, fs_case().options);
    ASSERT_TRUE(mount.mounted()) << mount.error();
    const fs::path log = root / "night.trace";
    CommandResult night = RunCommand({"strace", "-f", "-qq", "-y", "-o", log.string(), "-e",
                                      "trace=openat,write,pwrite64,ftruncate,fsync,fdatasync,link,linkat,rename,"
                                      "renameat,renameat2,unlink,unlinkat,mkdir",
                                      (root / "traced" / "tallyrn").string()},
                                     root / "traced");
    ASSERT_EQ(night.status, 0) << night.output;
    const std::string trace = ReadBytes(log);
    std::set<std::string> processes;
    for (size_t at = 0; at < trace.size(); at = trace.find('\n', at) + 1) {
      processes.insert(trace.substr(at, trace.find(' ', at) - at));
      if (trace.find('\n', at) == std::string::npos) break;
    }
    // strace counts each process's calls apart; the points below count the
    // night's as one.
    ASSERT_EQ(processes.size(), 1u) << "the night ran in more than one process";
    calls = testing::ParseTrace(trace, root / "traced");
    EXPECT_EQ(RunCommand({(root / "traced" / "tallyrn").string()}, root / "traced").status, 2);
    const std::vector<std::string> problems = NightProblems(root / "traced");
    for (const std::string& problem : problems) ADD_FAILURE() << "the night without a cut: " << problem;
    ASSERT_TRUE(problems.empty());
  }
  fs::remove(root / "traced.img");

  const std::vector<CrashPoint> points = ChoosePoints(calls, 9);
  size_t changes = 0;
  std::map<std::string, int> by_name;
  for (const TracedCall& call : calls) {
    if (!call.ChangesFiles()) continue;
    ++changes;
    ++by_name[call.name];
  }
  std::string counts;
  for (const auto& [name, n] : by_name) counts += (counts.empty() ? "" : ", ") + name + " " + std::to_string(n);
  std::cout << "[ crash    ] " << fs_case().name << ": the night makes " << changes
            << " calls that change or sync its files (" << counts << "); cut at " << points.size() - 1
            << " of them, and after the end\n";

  // The points side by side: most of each is waiting for the program's
  // pauses and for the file system's commit.
  std::vector<PointOutcome> outcomes(points.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (size_t w = 0; w < std::min<size_t>(8, points.size()); ++w) {
    workers.emplace_back([&] {
      for (size_t k; (k = next++) < points.size();) {
        try {
          outcomes[k] = Cut(pristine, root / ("point" + std::to_string(k)), points[k]);
        } catch (const std::exception& e) {
          outcomes[k].problems.push_back(std::string("the cut failed: ") + e.what());
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();

  for (size_t k = 0; k < points.size(); ++k) {
    const CrashPoint& point = points[k];
    const PointOutcome& outcome = outcomes[k];
    std::string at = point.Text();
    if (!outcome.killed.empty()) at += ", cut at " + outcome.killed;
    if (!point.why.empty()) at += " [" + point.why + "]";
    std::cout << "[ crash    ] " << fs_case().name << ": " << at << " (" << static_cast<int>(outcome.seconds)
              << " s)\n";
    for (const std::string& problem : outcome.problems) {
      ADD_FAILURE() << fs_case().name << ", " << at << ": " << problem;
    }
    for (const CopyOutcome& copy : outcome.copies) {
      std::cout << "[ crash    ]     copy " << copy.when << ": runs exited " << Codes(copy.reruns) << ", then "
                << copy.start_after << (copy.problems.empty() ? "; one night" : "; WRONG") << "\n";
      for (const std::string& note : copy.notes) std::cout << "[ crash    ]       " << note << "\n";
      for (const std::string& problem : copy.problems) {
        ADD_FAILURE() << fs_case().name << ", " << at << ", copy " << copy.when << ": " << problem;
      }
    }
  }
  std::cout << "[ crash    ] " << fs_case().name << ": "
            << static_cast<int>(std::chrono::duration<double>(Clock::now() - began).count()) << " s\n";
}

const std::vector<std::string> kExt4 = {"-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0"};

INSTANTIATE_TEST_SUITE_P(
    FileSystems, CrashImage,
    ::testing::Values(FileSystemCase{"ext4_ordered", "mkfs.ext4", kExt4, "ext4", "data=ordered", 64},
                      FileSystemCase{"ext4_writeback", "mkfs.ext4", kExt4, "ext4", "data=writeback", 64},
                      FileSystemCase{"ext4_noauto_da_alloc", "mkfs.ext4", kExt4, "ext4", "noauto_da_alloc", 64},
                      // mkfs.xfs makes nothing under 300 MiB; its copies share the
                      // original's UUID while it is still mounted.
                      FileSystemCase{"xfs", "mkfs.xfs", {"-q", "-f"}, "xfs", "nouuid", 320},
                      // mkfs.btrfs makes nothing under about 110 MiB in its
                      // usual layout (metadata twice over). Its own commit
                      // comes every commit= seconds: an hour, far beyond the
                      // test (and warned of in the kernel's log).
                      FileSystemCase{"btrfs", "mkfs.btrfs", {"-q", "-f"}, "btrfs", "commit=3600", 128}),
    [](const ::testing::TestParamInfo<FileSystemCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tallyrn
