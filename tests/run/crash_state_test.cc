// A whole night cut by a power cut after any of its changes, the disk left
// in every state the module's rule of durability allows (support/
// crash_model.h), and the module started again on the machine's next boot:
// each state ends as one uninterrupted night would, with every shop settled
// exactly once, no statement lost or written twice and no record damaged,
// and the day recorded as done.

#include <strings.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/crc32.h"
#include "economy/records.h"
#include "hostgame/host_records.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/record_image.h"
#include "run/journal.h"
#include "run/program.h"
#include "run/start_decision.h"
#include "run/run_lock.h"
#include "support/crash_model.h"
#include "support/findings.h"
#include "support/harness.h"
#include "support/night_module.h"
#include "support/nodes.h"

namespace tallyrn {
namespace {

using testing::CrashModel;
using testing::CrashState;
using testing::Differences;
using testing::MakeNightModule;
using testing::ModuleFiles;
using testing::NightRecorder;
using testing::ReadBytes;
using testing::RunHarness;

using testing::Findings;

struct Scenario {
  const char* name;
  bool ledger_exists;
  bool earlier_night;   // yesterday's night ran first: its stamp and its finished journal are there
  bool across_sectors;  // records the night rewrites reach across a sector boundary
};

const Scenario kScenarios[] = {
    {"the ledger there before", true, false, false},
    {"the ledger created by the night", false, false, false},
    {"yesterday's stamp there", false, true, false},
    {"records across sector boundaries", true, false, true},
};

// Other players before the module's in the host file, and other debts
// before the debtor's entry in the ledger, so that the second debtor's gold
// is in the sector before his bank's, and his amount in the ledger in the
// sector after his name's: a rewrite of either can reach the disk with one
// sector new and the other old.
constexpr size_t kHostPlayersBefore = 106;
constexpr size_t kDebtsBefore = 35;
constexpr size_t kGold = 109;  // of a host record (hostgame/host_records.h)
constexpr size_t kBank = 113;
constexpr size_t kDebtHandle = 81;  // of a ledger entry (economy/records.h)
constexpr size_t kDebtAmount = 162;
static_assert(((kHostPlayersBefore + 2) * HostPlayerRec::kSize + kGold) / testing::kDiskSector !=
              ((kHostPlayersBefore + 2) * HostPlayerRec::kSize + kBank) / testing::kDiskSector);
static_assert(((kDebtsBefore + 1) * DebtRecord::kSize + kDebtHandle + sizeof "Owing") / testing::kDiskSector !=
              ((kDebtsBefore + 1) * DebtRecord::kSize + kDebtAmount) / testing::kDiskSector);

void SpreadAcrossSectors(RunHarness& run) {
  std::vector<HostPlayerRec> others;
  for (size_t i = 0; i < kHostPlayersBefore; ++i) {
    others.push_back(testing::MakeHost("Other " + std::to_string(i), 1, 2, static_cast<uint32_t>(100 + i)));
  }
  const std::filesystem::path host = run / "HOST";
  testing::WriteBytes(host / "player.dat", ImageOf(others) + ReadBytes(host / "player.dat"));
  // A player's mail file is numbered by his place in the host file.
  std::filesystem::rename(host / "Mail0.DAT", host / ("Mail" + std::to_string(kHostPlayersBefore) + ".DAT"));
  std::filesystem::rename(host / "Mail2.DAT", host / ("Mail" + std::to_string(kHostPlayersBefore + 2) + ".DAT"));
  const std::string ledger = ReadBytes(run / "DATA" / "MINUS.DAT");
  std::string debts;
  for (size_t i = 0; i < kDebtsBefore; ++i) {
    DebtRecord entry = DebtRecord::Default();
    entry.SetHandle(CountedString("other" + std::to_string(i)));
    entry.SetAmount(static_cast<int32_t>(10 + i));
    debts += ImageOf(entry);
  }
  testing::WriteBytes(run / "DATA" / "MINUS.DAT",
                      ledger.substr(0, DebtRecord::kSize) + debts + ledger.substr(DebtRecord::kSize));
}

// The states run of each night; beyond it the lost ops and the torn
// writes are sampled.
constexpr size_t kMostStates = 2500;

// How long after a start that did not end the night the next one comes,
// in seconds: long enough for any lock the cut left to be stale.
constexpr int kLater = 5 * 60;
static_assert(kLater > kRunLockStaleSeconds + 60);

CalendarDate DayBefore(const CalendarDate& date) {
  if (date.day > 1) return CalendarDate{date.year, date.month, date.day - 1};
  if (date.month > 1) return CalendarDate{date.year, date.month - 1, 28};
  return CalendarDate{date.year - 1, 12, 31};
}

// The night as it ran uninterrupted: its ops over the module as it stood
// before, and the module's files after it.
struct Night {
  std::optional<CrashModel> model;
  std::map<int, uint64_t> inodes;  // of its files, as the night had them
  std::map<int, int64_t> created_ns;  // of the files the night made
  std::map<std::string, std::string> files;
};

Night RecordNight(const Scenario& scenario) {
  RunHarness run;
  run.fs.sync_to_disk = false;
  MakeNightModule(run, scenario.ledger_exists);
  if (scenario.across_sectors) SpreadAcrossSectors(run);
  if (scenario.earlier_night) {
    const CalendarDate today = run.clock.today;
    run.clock.today = DayBefore(today);
    const Outcome yesterday = run.Run();
    EXPECT_EQ(yesterday.exit_code, 0) << yesterday.detail;
    run.clock.today = today;
  }
  Night night;
  NightRecorder recorder(run.fs, run.dir.path());
  const Outcome outcome = run.Run();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.detail;
  EXPECT_EQ(recorder.Mismatch(), "") << "the record of the night does not play back to its files";
  night.model.emplace(recorder.before(), recorder.ops());
  night.inodes = recorder.inodes();
  night.created_ns = recorder.created_ns();
  night.files = ModuleFiles(run);
  return night;
}

// The run lock and the journal name each lock file the night took by its
// inode and modification time ("inode=N modified=N"). The files of a state
// put on the disk here are new ones: those texts are given their
// identities, as the disk after the cut shows the night's own files with
// theirs (a journal entry given its checksum again).
class IdentityCarrier {
 public:
  IdentityCarrier(const testing::DiskImage& image, const Night& night,
                  const std::map<int, testing::FileIdentity>& made)
      : made_(made) {
    // By inode and time made: a later lock file may have taken an earlier
    // one's inode number.
    for (const auto& [name, file] : image.names) {
      auto inode = night.inodes.find(file);
      auto created = night.created_ns.find(file);
      if (inode != night.inodes.end() && created != night.created_ns.end() && made.count(file) != 0) {
        by_identity_[{inode->second, created->second}] = file;
      }
    }
  }

  void IntoRunLock(const std::filesystem::path& lock) const {
    if (!std::filesystem::exists(lock)) return;
    const std::string text = ReadBytes(lock);
    const std::string out = Carried(text);
    if (out != text) testing::WriteBytes(lock, out);
  }

  void IntoJournal(const std::filesystem::path& journal) const {
    if (!std::filesystem::exists(journal)) return;
    const std::string text = ReadBytes(journal);
    std::string out;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      end = end == std::string::npos ? text.size() : end + 1;
      const std::string line = text.substr(start, end - start);
      // Only an entry whose checksum holds is given its own again: one the
      // cut tore stays torn.
      const std::string entry = line.size() > 10 && line.back() == '\n' ? line.substr(9, line.size() - 10) : "";
      char checksum[10];
      std::snprintf(checksum, sizeof checksum, "%08x ", static_cast<unsigned>(Crc32(entry)));
      const bool whole = !entry.empty() && line.compare(0, 9, checksum) == 0;
      const std::string carried = whole ? Carried(entry) : entry;
      if (!whole || carried == entry) {
        out += line;
      } else {
        std::snprintf(checksum, sizeof checksum, "%08x ", static_cast<unsigned>(Crc32(carried)));
        out += checksum + carried + "\n";
      }
      start = end;
    }
    if (out != text) testing::WriteBytes(journal, out);
  }

 private:
  std::string Carried(const std::string& text) const {
    const auto number_end = [&](size_t from) {
      while (from < text.size() && std::isdigit(static_cast<unsigned char>(text[from]))) ++from;
      return from;
    };
    const std::string inode_key = "inode=";
    const std::string modified_key = " modified=";
    std::string out;
    size_t at = 0;
    for (size_t found; (found = text.find(inode_key, at)) != std::string::npos;) {
      const size_t digits = found + inode_key.size();
      const size_t end = number_end(digits);
      out += text.substr(at, digits - at);
      at = digits;
      if (end == digits || text.compare(end, modified_key.size(), modified_key) != 0) continue;
      const size_t modified_end = number_end(end + modified_key.size());
      if (modified_end == end + modified_key.size()) continue;
      auto file = by_identity_.find(
          {std::stoull(text.substr(digits, end - digits)),
           std::stoll(text.substr(end + modified_key.size(), modified_end - end - modified_key.size()))});
      if (file == by_identity_.end()) continue;
      const testing::FileIdentity& identity = made_.at(file->second);
      out += std::to_string(identity.inode) + modified_key + std::to_string(identity.modified_ns);
      at = modified_end;
    }
    return out + text.substr(at);
  }

  const std::map<int, testing::FileIdentity>& made_;
  std::map<std::pair<uint64_t, int64_t>, int> by_identity_;
};

// The exit code and the start of the detail's first line.
std::string Told(const Outcome& outcome) {
  std::string text = "exit " + std::to_string(outcome.exit_code);
  const std::string line = outcome.detail.substr(0, outcome.detail.find('\n'));
  if (!line.empty()) text += " \"" + (line.size() > 150 ? line.substr(0, 150) + "..." : line) + "\"";
  return text;
}

// Whether each of the differences is a lock file or a temporary file of a
// shared file's rewrite, or a file of the run's lock, that stayed behind.
// The lock files of the shared files that the run lock on the disk after
// the cut names as the cut run made them (the same inode and time), by
// their paths in the module: those a start can tell are the cut run's own.
std::set<std::string> LockFilesProvedOurs(const RunHarness& run) {
  std::set<std::string> ours;
  const std::filesystem::path lock = run / "DATA" / "TALLYRN.RUN";
  if (!std::filesystem::exists(lock)) return ours;
  const std::optional<RunLockHolder> holder = ParseRunLock(ReadBytes(lock));
  if (!holder.has_value()) return ours;
  // Those the lock lists, and those the journal names as taken by its run.
  std::vector<HeldLockFile> named = holder->held;
  const JournalRead journal = ParseJournal(ReadBytes(run / "DATA" / "TALLYRN.JNL"));
  if (journal.day.has_value() && journal.day->lock_files.count(holder->token) != 0) {
    const std::vector<HeldLockFile>& taken = journal.day->lock_files.at(holder->token);
    named.insert(named.end(), taken.begin(), taken.end());
  }
  for (const HeldLockFile& held : named) {
    // The system name's directory and file, found as the run finds them,
    // whatever their case.
    std::string path = held.name;
    for (char& c : path) c = c == '\\' ? '/' : c;
    std::filesystem::path found;
    std::string shown;
    for (const std::string& part : {path.substr(0, path.find('/')), path.substr(path.find('/') + 1)}) {
      const std::filesystem::path dir = found.empty() ? run.dir.path() : found;
      found.clear();
      for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (strcasecmp(entry.path().filename().c_str(), part.c_str()) == 0) found = entry.path();
      }
      if (found.empty()) break;
      shown += (shown.empty() ? "" : "/") + found.filename().string();
    }
    struct stat st;
    if (!found.empty() && ::stat(found.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_ino) == held.inode &&
        int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec == held.modified_ns) {
      ours.insert(shown);
    }
  }
  return ours;
}

// The blank-separated words of `text`.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// `differences` without the lock files left behind that no start could tell
// from another program's (their identity never reached the disk in the run
// lock): other programs break those as stale, as they break any.
std::string WithoutUnprovedLocks(const std::string& differences, const std::set<std::string>& proved_ours) {
  static const char* const kLocks[] = {"HOST/Player.DaX", "HOST/Temp.IGX", "DATA/MINUS.DAX", "DATA/$$SHOP$$.TMX"};
  std::string kept;
  for (const std::string& word : Words(differences)) {
    bool unproved_lock = false;
    for (const char* lock : kLocks) {
      unproved_lock = unproved_lock || (word == std::string("extra:") + lock && proved_ours.count(lock) == 0);
    }
    if (!unproved_lock) kept += " " + word;
  }
  return kept;
}

bool OnlyLeftBehind(const std::string& differences) {
  static const char* const kLeftovers[] = {
      "extra:HOST/Player.DaX",   "extra:HOST/Temp.IGX",     "extra:HOST/Temp.IGM",   "extra:DATA/MINUS.DAX",
      "extra:DATA/$$SHOP$$.TMX", "extra:DATA/$$SHOP$$.TMP", "extra:DATA/TALLYRN.RUN"};
  for (const std::string& word : Words(differences)) {
    bool known = false;
    for (const char* leftover : kLeftovers) known = known || word.rfind(leftover, 0) == 0;
    if (!known) return false;
  }
  return true;
}

// The temporary files of the rewrites, with the file each rewrites.
const std::pair<const char*, const char*> kTemporaryFiles[] = {{"DATA/$$SHOP$$.TMP", "the ledger"},
                                                               {"HOST/Temp.IGM", "the host player file"}};

class CrashCheck {
 public:
  CrashCheck(const Scenario& scenario, const Night& night) : scenario_(scenario), night_(night) {}

  void Run(const CrashState& state) {
    const CrashModel& model = *night_.model;
    RunHarness run;
    run.fs.sync_to_disk = false;
    const testing::DiskImage image = model.Image(state);
    const std::map<int, testing::FileIdentity> made = testing::Materialize(image, run.dir.path());
    const IdentityCarrier carrier(image, night_, made);
    carrier.IntoRunLock(run / "DATA" / "TALLYRN.RUN");
    carrier.IntoJournal(run / "DATA" / "TALLYRN.JNL");
    const std::set<std::string> proved_ours = LockFilesProvedOurs(run);
    // Whatever the cut kept of the run lock names its holder: a lock that
    // cannot be read holds every start off until it has been watched.
    const std::optional<std::string> lock = image.Bytes("DATA/TALLYRN.RUN");
    if (lock.has_value() && !ParseRunLock(*lock).has_value()) {
      findings_.Add("the run lock the cut left cannot be read",
                    std::string(scenario_.name) + ", " + model.Describe(state));
    }
    // A power cut is followed by a new boot of the machine.
    run.processes.self.boot = "the boot after the cut";
    const std::string story = std::string(scenario_.name) + ", " + model.Describe(state);
    std::string where = KindName(state.kind);
    if (state.Altered()) where += " of " + model.ops()[state.op].label;

    testing::TempDir log;
    Outcome outcome = run.Run({"--log", (log / "record").string()});
    std::string told = "start: " + Told(outcome);
    // A lock file the disk names as the cut run's is removed at once, never
    // waited for until it is stale, as another program's would be.
    for (const testing::ParsedLine& broken : testing::EventsIn(ReadBytes(log / "record"), "lock_broken")) {
      const std::string name = broken.Get("name").value_or("");
      for (const std::string& ours : proved_ours) {
        if (name.size() > ours.size() && name.compare(name.size() - ours.size(), ours.size(), ours) == 0) {
          findings_.Add("a lock file the disk names as the cut run's is waited for and broken as stale",
                        story + "; " + ours);
        }
      }
    }
    if (outcome.exit_code == kExitRunning) {
      findings_.Add(std::string("the first start after the cut is refused as under way (75) by the run lock the cut "
                                "left, ") +
                        (outcome.detail.find("cannot be read") != std::string::npos
                             ? "its text not on the disk"
                             : "its holder a process of the machine's boot before the cut"),
                    story + "; " + told);
      outcome = StartAgainLater(run, told);
    }
    if (outcome.exit_code != 0 && outcome.exit_code != 2) {
      findings_.Add(where + ": a start after the cut stops (exit " + std::to_string(outcome.exit_code) + ")",
                    story + "; " + told);
      outcome = StartAgainLater(run, told);
      if (outcome.exit_code != 0 && outcome.exit_code != 2) {
        findings_.Add(where + ": the start after that stops too (exit " + std::to_string(outcome.exit_code) + ")",
                      story + "; " + told);
        return;
      }
    }
    const std::string all_differences = Differences(night_.files, ModuleFiles(run));
    const std::string differences = WithoutUnprovedLocks(all_differences, proved_ours);
    if (differences != WithoutUnprovedLocks(all_differences, {})) ++proved_locks_left_;
    if (all_differences != differences) ++unproved_locks_left_;
    if (!differences.empty()) {
      findings_.Add(where +
                        (OnlyLeftBehind(differences) ? ": files of the cut run are left behind:"
                                                     : ": the night ends otherwise than one uninterrupted night:") +
                        differences,
                    story + "; " + told);
    }
    // A temporary file of a rewrite left behind is never another name of
    // the file it rewrites: a program that empties it to write its own
    // records there would empty that file.
    for (const auto& [temp, file] : kTemporaryFiles) {
      struct stat st;
      if (::stat((run / temp).c_str(), &st) == 0 && st.st_nlink > 1) {
        findings_.Add(where + ": " + temp + " is left as a second name of " + file, story + "; " + told);
      }
    }
    // The day is recorded as done: a start later that day is refused.
    const JournalRead journal = ParseJournal(ReadBytes(run / "DATA" / "TALLYRN.JNL"));
    const bool journal_done = journal.damage.empty() && journal.day.has_value() &&
                              journal.day->date == run.clock.today && journal.day->pass_complete;
    const bool stamped = FirstLine(ReadBytes(run / "LASTTIME.DAT")) == DateStamp(run.clock.today).str();
    if (!journal_done || !stamped) {
      findings_.Add(where + ": the night is not recorded as done" + (journal_done ? "" : " (the journal)") +
                        (stamped ? "" : " (LASTTIME.DAT)"),
                    story + "; " + told);
    }
  }

  const Findings& findings() const { return findings_; }
  // The states after which a lock file of the cut run stayed behind that
  // no start could tell from another program's.
  int unproved_locks_left() const { return unproved_locks_left_; }
  // Those in which a lock file that could be told as the cut run's is
  // left: all these are findings.
  int proved_locks_left() const { return proved_locks_left_; }

 private:
  // A scheduler starts it again later; what it did is added to `told`.
  static Outcome StartAgainLater(RunHarness& run, std::string& told) {
    run.clock.WaitMs(kLater * 1000);
    Outcome outcome = run.Run();
    told += "; again " + std::to_string(kLater) + " s later: " + Told(outcome);
    return outcome;
  }

  const Scenario& scenario_;
  const Night& night_;
  Findings findings_;
  int unproved_locks_left_ = 0;
  int proved_locks_left_ = 0;
};

// The model over a small night of its own: a file made whole under one
// name, synced, linked to another and its directory synced, the first name
// removed, then an overwrite and an append of another file, never synced.
TEST(CrashStates, ModelLeavesWhatTheRuleAllowsAndNothingItForbids) {
  using testing::DiskImage;
  using testing::DiskOp;
  DiskImage before;
  before.directories = {"", "DATA"};
  before.names = {{"DATA/A", 0}};
  before.files = {{0, "old-A"}};
  const std::string whole(600, 'x');
  const std::vector<DiskOp> ops = {
      {.kind = DiskOp::kCreate, .file = 1, .name = "DATA/T", .label = "DATA/T"},
      {.kind = DiskOp::kWrite, .file = 1, .offset = 0, .bytes = whole, .label = "DATA/T"},
      {.kind = DiskOp::kSync, .file = 1, .label = "DATA/T"},
      {.kind = DiskOp::kLink, .file = 1, .name = "DATA/B", .label = "DATA/T"},
      {.kind = DiskOp::kSyncDirectory, .name = "DATA"},
      {.kind = DiskOp::kUnlink, .name = "DATA/T", .label = "DATA/T"},
      {.kind = DiskOp::kWrite, .file = 0, .offset = 0, .bytes = "NEW", .label = "DATA/A"},
      {.kind = DiskOp::kWrite, .file = 0, .offset = 5, .bytes = "appended", .label = "DATA/A"},
  };
  const CrashModel model(before, ops);
  std::vector<std::pair<CrashState, DiskImage>> states;
  model.Each([&](CrashState state, const DiskImage& image) { states.emplace_back(std::move(state), image); });
  // A disk by its names: each name's bytes; the names in `linked` name one
  // file.
  const auto disk = [](std::vector<std::pair<std::string, std::string>> named, std::set<std::string> linked = {}) {
    DiskImage image;
    image.directories = {"", "DATA"};
    int next = 0;
    int shared = -1;
    for (const auto& [name, bytes] : named) {
      const bool one = linked.count(name) != 0;
      const int file = one && shared >= 0 ? shared : next++;
      if (one) shared = file;
      image.names[name] = file;
      image.files[file] = bytes;
    }
    return image.Hash();
  };
  const std::string torn_head = std::string(512, 'x') + std::string(88, '\0');
  const std::string torn_tail = std::string(512, '\0') + std::string(88, 'x');
  struct Case {
    const char* what;
    size_t cut;
    uint64_t disk;
  };
  const Case cases[] = {
      {"before the first op: the start", 0, disk({{"DATA/A", "old-A"}})},
      {"an unsynced new file's name lost", 2, disk({{"DATA/A", "old-A"}})},
      {"its write torn: the first sector", 2, disk({{"DATA/A", "old-A"}, {"DATA/T", torn_head}})},
      {"its write torn: the last sector", 2, disk({{"DATA/A", "old-A"}, {"DATA/T", torn_tail}})},
      {"its write cut short", 2, disk({{"DATA/A", "old-A"}, {"DATA/T", std::string(512, 'x')}})},
      {"a link not yet synced lost", 4, disk({{"DATA/A", "old-A"}, {"DATA/T", whole}})},
      {"everything made", 8, disk({{"DATA/A", "NEW-Aappended"}, {"DATA/B", whole}})},
      {"only the durable: the unlink undone, neither write of A", 8,
       disk({{"DATA/A", "old-A"}, {"DATA/B", whole}, {"DATA/T", whole}}, {"DATA/B", "DATA/T"})},
      {"the unlink lost", 8,
       disk({{"DATA/A", "NEW-Aappended"}, {"DATA/B", whole}, {"DATA/T", whole}}, {"DATA/B", "DATA/T"})},
      {"the overwrite lost", 8, disk({{"DATA/A", "old-Aappended"}, {"DATA/B", whole}})},
      {"the append lost", 8, disk({{"DATA/A", "NEW-A"}, {"DATA/B", whole}})},
      {"the append as its length with zeros", 8,
       disk({{"DATA/A", "NEW-A" + std::string(8, '\0')}, {"DATA/B", whole}})},
  };
  for (const Case& c : cases) {
    bool found = false;
    for (const auto& [state, image] : states) found = found || (state.cut == c.cut && image.Hash() == c.disk);
    EXPECT_TRUE(found) << c.what << ", after op " << c.cut;
  }
  // What a sync made durable is on the disk in every state after it: T's
  // bytes once fsynced, the name B once its directory was synced; and no
  // name is there before it was made.
  for (const auto& [state, image] : states) {
    for (const char* name : {"DATA/T", "DATA/B"}) {
      if (state.cut >= 3 && image.Bytes(name).has_value()) {
        EXPECT_EQ(*image.Bytes(name), whole) << model.Describe(state);
      }
    }
    if (state.cut >= 5 || state.cut < 4) {
      EXPECT_EQ(image.Bytes("DATA/B").has_value(), state.cut >= 5) << model.Describe(state);
    }
  }
}

TEST(CrashStates, EveryStateOfThePowerCutModelResumesToOneNight) {
  for (const Scenario& scenario : kScenarios) {
    const auto started = std::chrono::steady_clock::now();
    const Night night = RecordNight(scenario);
    ASSERT_TRUE(night.model.has_value());
    const CrashModel& model = *night.model;
    ASSERT_GT(model.ops().size(), 50u) << scenario.name;
    CrashModel::Counts counts;
    const std::vector<CrashState> states = model.States(kMostStates, &counts);
    // Among them the cut before the night's first change, which leaves the
    // module as it was: the night simply runs.
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(model.Image(states.front()).Hash(), model.before().Hash()) << scenario.name;
    CrashCheck check(scenario, night);
    for (const CrashState& state : states) check.Run(state);
    check.findings().Report();
    std::string kinds;
    for (const auto& [kind, n] : counts.kept) {
      kinds += std::string(kinds.empty() ? "" : ", ") + KindName(kind) + " " + std::to_string(n);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[ crash states ] %s: %zu ops, %zu states made, %zu that differ, %zu run (%s) in %.1f s; "
                "%d left a lock file that no entry on the disk named (%d one that the disk named)\n",
                scenario.name, model.ops().size(), counts.generated, counts.distinct, states.size(), kinds.c_str(),
                seconds, check.unproved_locks_left(), check.proved_locks_left());
  }
}

}  // namespace
}  // namespace tallyrn
