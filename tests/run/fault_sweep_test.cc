// A day of three Fast-Food shops with one file call failing: every call the
// day makes, with every error that call can meet, failing alone or with
// every later call failing too. Each stop names its cause as the README
// tells it, leaves every shared file as it stood before or after the step in
// flight, and a second run the same day finishes the day as an
// uninterrupted one would, settling no shop twice.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "economy/records.h"
#include "platform/file_system.h"
#include "platform/processes.h"
#include "run/journal.h"
#include "run/run_lock.h"
#include "support/findings.h"
#include "support/harness.h"
#include "support/night_module.h"

namespace tallyrn {
namespace {

using testing::FsCall;
using testing::MakeNightModule;
using testing::ModuleFiles;
using testing::Differences;
using testing::ReadBytes;
using testing::RunHarness;
using testing::WriteBytes;
using NumberedCall = testing::FaultyFileSystem::NumberedCall;

// ---- The README's table of failure-stop locations -------------------------

struct LocationTable {
  std::map<std::string, std::string> operations;  // "0001" -> "open"
  std::set<std::string> places;                   // "0100", ...

  std::string CodeOf(const std::string& operation) const {
    for (const auto& [code, name] : operations) {
      if (name == operation) return code;
    }
    return "";
  }
};

bool IsCode(const std::string& cell) {
  return cell.size() == 4 && cell.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

std::vector<std::string> TableCells(const std::string& row) {
  std::vector<std::string> cells;
  size_t start = row.find('|') + 1;
  for (size_t bar; (bar = row.find('|', start)) != std::string::npos; start = bar + 1) {
    std::string cell = row.substr(start, bar - start);
    const size_t first = cell.find_first_not_of(' ');
    cells.push_back(first == std::string::npos ? "" : cell.substr(first, cell.find_last_not_of(' ') - first + 1));
  }
  return cells;
}

// The table that follows the README's "Failure stops" heading: operation
// code and name, place code and what it is.
LocationTable ReadLocationTable() {
  const std::string readme = ReadBytes(TALLYRN_README);
  LocationTable table;
  size_t at = readme.find("\n## Failure stops");
  if (at == std::string::npos) return table;
  at = readme.find("\n|", at);
  while (at != std::string::npos && readme.compare(at, 2, "\n|") == 0) {
    const size_t end = readme.find('\n', at + 1);
    const std::vector<std::string> cells = TableCells(readme.substr(at + 1, end - at - 1));
    if (cells.size() == 4 && IsCode(cells[0])) table.operations[cells[0]] = cells[1];
    if (cells.size() == 4 && IsCode(cells[2])) table.places.insert(cells[2]);
    at = end;
  }
  return table;
}

// ---- The module's files -----------------------------------------------------

// The module is the night of MakeNightModule. Without a ledger, the first
// debtor creates it and the second adds his entry; with one, the first adds
// his entry and the second's is found though it is spelled with a colour
// code and in another case.
//
// The files other programs read, each held to the images an uninterrupted
// day passes through: the host player file, the ledger (in the spelling it
// has and the one it is created in), the roster and the mail files. A file
// rewritten under a lock file may stand as it stood at any point of the
// rewrite in flight.
struct Watched {
  const char* path;
  const char* lock;  // its lock file, if it has one
};
const Watched kWatched[] = {{"HOST/player.dat", "HOST/Player.DaX"}, {"DATA/MINUS.DAT", "DATA/MINUS.DAX"},
                            {"DATA/Minus.DAT", "DATA/MINUS.DAX"},   {"DATA/PLAYER.DAT", nullptr},
                            {"HOST/Mail0.DAT", nullptr},            {"HOST/Mail1.DAT", nullptr},
                            {"HOST/Mail2.DAT", nullptr}};
constexpr size_t kWatchedCount = std::size(kWatched);

size_t WatchedIndex(const std::string& path) {
  size_t f = 0;
  while (f < kWatchedCount && kWatched[f].path != path) ++f;
  return f;
}

constexpr size_t kDayCountOffset = 420;  // of a roster record (economy/records.h)

struct FileImage {
  std::optional<std::string> bytes;  // none: absent
  ino_t inode = 0;
  bool locked = false;  // its lock file is there
  friend bool operator==(const FileImage& a, const FileImage& b) { return a.bytes == b.bytes; }
};
using Snapshot = std::array<FileImage, kWatchedCount>;

Snapshot TakeSnapshot(const RunHarness& run) {
  Snapshot snapshot;
  for (size_t f = 0; f < kWatchedCount; ++f) {
    const Watched& w = kWatched[f];
    snapshot[f].locked = w.lock != nullptr && std::filesystem::exists(run / w.lock);
    struct stat st;
    const std::string path = (run / w.path).string();
    if (::stat(path.c_str(), &st) != 0) continue;
    snapshot[f].bytes = ReadBytes(path);
    snapshot[f].inode = st.st_ino;
  }
  return snapshot;
}

// The uninterrupted day: its calls, the watched files as each call found
// them (the last entry: after the day), and the module's files after it.
struct Reference {
  std::vector<NumberedCall> calls;
  std::vector<Snapshot> before;
  std::map<std::string, std::string> files;
};

Reference RunReference(bool ledger_exists) {
  RunHarness run;
  run.fs.sync_to_disk = false;
  MakeNightModule(run, ledger_exists);
  Reference reference;
  run.fs.before_each_call = [&] { reference.before.push_back(TakeSnapshot(run)); };
  const Outcome outcome = run.Run();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.detail;
  run.fs.before_each_call = nullptr;
  reference.before.push_back(TakeSnapshot(run));
  reference.calls = run.fs.numbered;
  reference.files = ModuleFiles(run);
  // Both debtors owe: without a ledger the first creates it (with its
  // default record) and the second is added; with one, the first is added
  // and the second's entry is found under its other spelling.
  const size_t ledger = WatchedIndex(ledger_exists ? "DATA/MINUS.DAT" : "DATA/Minus.DAT");
  EXPECT_EQ(reference.before.back()[ledger].bytes.value_or("").size(), 3 * DebtRecord::kSize);
  // Of the roster, the day changes the DayCount of records written back
  // and nothing else; the images of a failed day are held to these.
  const size_t roster = WatchedIndex("DATA/PLAYER.DAT");
  const std::string first = *reference.before.front()[roster].bytes;
  for (const Snapshot& snapshot : reference.before) {
    std::string image = *snapshot[roster].bytes;
    EXPECT_EQ(image.size(), first.size());
    for (size_t at = kDayCountOffset; at + 2 <= image.size() && image.size() == first.size();
         at += ShopPlayerRec::kSize) {
      image.replace(at, 2, first, at, 2);
    }
    EXPECT_EQ(image, first) << "the day changed more of the roster than DayCount";
  }
  return reference;
}

// ---- What each call can meet, and how the README reports it -------------

struct Injection {
  const char* name;
  int err;
  bool short_write;
};
constexpr Injection kEio{"EIO", EIO, false};
constexpr Injection kNoSpace{"ENOSPC", ENOSPC, false};
constexpr Injection kDenied{"EACCES", EACCES, false};
constexpr Injection kTooMany{"EMFILE", EMFILE, false};
constexpr Injection kShort{"a short write", EIO, true};

// The errors a call of that kind can meet.
std::vector<Injection> InjectionsFor(const NumberedCall& call) {
  switch (call.call) {
    case FsCall::kOpen:
      if (call.creates) return {kEio, kNoSpace, kDenied, kTooMany};
      return {kEio, kDenied, kTooMany};
    case FsCall::kList: return {kEio, kDenied, kTooMany};  // it opens the directory
    case FsCall::kStat:
    case FsCall::kUnlink: return {kEio, kDenied};
    case FsCall::kLink: return {kEio, kNoSpace, kDenied};
    case FsCall::kRename: return {kEio, kDenied};
    case FsCall::kWrite: return {kEio, kNoSpace, kShort};
    case FsCall::kSync:
    case FsCall::kClose: return {kEio, kNoSpace};
    case FsCall::kRead:
    case FsCall::kStatFd:
    case FsCall::kTruncate: return {kEio};
    case FsCall::kFsType:
    case FsCall::kEvents: return {kEio};
    case FsCall::kWatch: return {kNoSpace, kTooMany};  // the watch limit, the queue's descriptor
    case FsCall::kAppend:    // the run record's, which these nights do not keep
    case FsCall::kStatLink:  // the inspector's
      return {};
  }
  return {};
}

// Whether the call is the listing cache's own, whose failure costs a scan
// of the directory rather than the night.
bool CostsOnlyAScan(const NumberedCall& call) {
  return call.call == FsCall::kFsType || call.call == FsCall::kWatch || call.call == FsCall::kEvents;
}

// Whether the run met the failure of open N (from 1) by opening the same
// file again at once: a file opened for writing where that is allowed,
// else for reading only.
bool OpenedAgain(const std::vector<NumberedCall>& made, int64_t n) {
  return static_cast<int64_t>(made.size()) > n && made[n - 1].call == FsCall::kOpen &&
         made[n].call == FsCall::kOpen && made[n].path == made[n - 1].path;
}

const char* KindName(FsCall call) {
  switch (call) {
    case FsCall::kOpen: return "open";
    case FsCall::kRead: return "read";
    case FsCall::kWrite: return "write";
    case FsCall::kTruncate: return "truncate";
    case FsCall::kSync: return "sync";
    case FsCall::kClose: return "close";
    case FsCall::kStat: return "stat";
    case FsCall::kUnlink: return "unlink";
    case FsCall::kList: return "list";
    case FsCall::kLink: return "link";
    case FsCall::kStatFd: return "fstat";
    case FsCall::kRename: return "rename";
    case FsCall::kAppend: return "append";
    case FsCall::kStatLink: return "lstat";
    case FsCall::kFsType: return "statfs";
    case FsCall::kWatch: return "watch";
    case FsCall::kEvents: return "event queue";
  }
  return "?";
}

// Whether the call reads: a read, a look at a file or a directory, or the
// open of a file that exists (to read it, or to read and rewrite it).
bool Reads(const NumberedCall& call) {
  switch (call.call) {
    case FsCall::kRead:
    case FsCall::kStatFd:
    case FsCall::kStat:
    case FsCall::kList: return true;
    case FsCall::kOpen: return !call.creates;
    default: return false;
  }
}

// The README: 4 too many open files, 5 access denied, 100 a read error,
// 101 disk full or a write error.
int ExpectedNumber(const Injection& injection, const NumberedCall& call) {
  if (injection.short_write) return 101;
  switch (injection.err) {
    case EIO: return Reads(call) ? 100 : 101;
    case ENOSPC: return 101;
    case EACCES: return 5;
    case EMFILE: return 4;
  }
  return -1;
}

// The operations (the README's words) a failure of the call is reported as.
std::set<std::string> OperationsFor(const NumberedCall& call) {
  switch (call.call) {
    case FsCall::kOpen: return {call.creates ? "create" : "open"};
    case FsCall::kRead: return {"read"};
    case FsCall::kWrite: return {"write"};
    case FsCall::kTruncate: return {"truncate"};
    case FsCall::kSync: return {"sync"};
    case FsCall::kClose: return {"close"};
    case FsCall::kUnlink: return {"erase"};
    case FsCall::kLink: return {"create"};
    case FsCall::kRename: return {"erase"};
    case FsCall::kStatFd: return {"size"};
    // A look on the way to a name, for whatever the run does with it.
    case FsCall::kStat:
    case FsCall::kList: return {"open", "create", "erase", "sync"};
    default: return {};
  }
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The places (README codes) where a failure on the file of that system
// name stands.
std::set<std::string> PlacesFor(const std::string& name) {
  static const std::map<std::string, std::set<std::string>> kPlaces = {
      {"TALLYRN.EXE", {"0100"}},
      {"TALLYRN", {"0100"}},
      {"LASTTIME.DAT", {"0110"}},
      {".", {"0110"}},  // synced for the name of a new stamp
      {"DATA\\TALLYRN.RUN", {"0160"}},
      {"DATA\\SHOP.CFG", {"0120"}},
      {"DATA\\PLAYER.DAT", {"0130", "0131"}},
      {"DATA\\TALLYRN.JNL", {"0140"}},
      // Synced for the names of the journal and of a new ledger, and at the
      // night's end for the removals of its lock files.
      {"DATA", {"0140", "0300", "0402"}},
      {"HOST", {"0220", "0402"}},  // synced for a new mail file's name and its lock files' removals
      {"HOST\\PLAYER.DAT", {"0200", "0210"}},
      {"HOST\\TEMP.IGM", {"0210", "0403"}},
      {"DATA\\MINUS.DAT", {"0300"}},
      {"DATA\\$$SHOP$$.TMP", {"0300", "0403"}},
      {"HOST\\PLAYER.DAX", {"0400", "0401", "0402"}},
      {"HOST\\TEMP.IGX", {"0400", "0401", "0402"}},
      {"DATA\\MINUS.DAX", {"0400", "0401", "0402"}},
      {"DATA\\$$SHOP$$.TMX", {"0400", "0401", "0402"}},
  };
  const std::string upper = Upper(name);
  if (upper.rfind("HOST\\MAIL", 0) == 0) return {"0220"};
  if (upper.rfind("DATA\\TALLYRN.RUN.", 0) == 0) return {"0160"};  // the files beside the run's lock
  auto it = kPlaces.find(upper);
  return it == kPlaces.end() ? std::set<std::string>{} : it->second;
}

// ---- What a stop showed -------------------------------------------------------

struct StopLine {
  int number = -1;
  std::string operation;  // four hex digits
  std::string place;
};

// The "Runtime error NNN at XXXX:XXXX." lines on the screen.
std::vector<StopLine> StopLines(const RunHarness& run) {
  std::string screen;
  for (int row = 1; row <= kScreenRows; ++row) screen += run.Row(row);
  std::vector<StopLine> lines;
  const std::string lead = "Runtime error ";
  for (size_t at = 0; (at = screen.find(lead, at)) != std::string::npos; at += lead.size()) {
    const std::string text = screen.substr(at, 31);
    StopLine line;
    if (text.size() == 31 && text.compare(17, 4, " at ") == 0 && text[25] == ':' && text[30] == '.') {
      line.number = std::stoi(text.substr(14, 3));
      line.operation = text.substr(21, 4);
      line.place = text.substr(26, 4);
    }
    lines.push_back(line);
  }
  return lines;
}

// The first line of a detail: tallyrn: OPERATION "NAME" (PATH): REASON,
// the path left out where the name could not be mapped; a reason that
// says "cannot read the directory DIR: ..." names the directory.
struct DetailLine {
  bool parsed = false;
  std::string operation;
  std::string name;
  std::string path;
  std::string directory;
};

DetailLine ParseDetail(const std::string& detail) {
  DetailLine d;
  const std::string line = detail.substr(0, detail.find('\n'));
  const std::string lead = "tallyrn: ";
  const size_t quote = line.find(" \"");
  if (line.rfind(lead, 0) != 0 || quote == std::string::npos) return d;
  d.operation = line.substr(lead.size(), quote - lead.size());
  const size_t name_end = line.find('"', quote + 2);
  if (name_end == std::string::npos) return d;
  d.name = line.substr(quote + 2, name_end - quote - 2);
  std::string rest = line.substr(name_end + 1);
  if (rest.rfind(" (", 0) == 0) {
    const size_t close = rest.find("): ");
    if (close == std::string::npos) return d;
    d.path = rest.substr(2, close - 2);
    rest = rest.substr(close + 1);
  }
  if (rest.rfind(": ", 0) != 0) return d;
  rest = rest.substr(2);
  const std::string unreadable = "cannot read the directory ";
  if (rest.rfind(unreadable, 0) == 0) d.directory = rest.substr(unreadable.size(), rest.find(": ") - unreadable.size());
  d.parsed = true;
  return d;
}

std::string Parent(const std::string& path) { return path.substr(0, path.find_last_of('/')); }

// The system name with "/" for "\", upper-cased, as it stands below `dir`.
std::string MappedUpper(const std::string& dir, const std::string& name) {
  if (name == ".") return Upper(dir);  // the module's directory itself
  std::string mapped = dir + "/" + name;
  for (char& c : mapped) {
    if (c == '\\') c = '/';
  }
  return Upper(mapped);
}

// ---- The sweep ------------------------------------------------------------------

using testing::Findings;

// A path below the module's directory, as the module names it.
std::string InModule(const std::string& path) {
  const size_t at = path.find("/tallyrn-test-");
  const size_t slash = at == std::string::npos ? std::string::npos : path.find('/', at + 1);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct Case {
  bool ledger_exists;
  int64_t n;  // the failing call, from 1
  Injection injection;
  bool onward;  // every later call fails too
};

class Sweep {
 public:
  explicit Sweep(const LocationTable& table) : table_(table) {}

  void Run(const Case& c, const Reference& reference) {
    RunHarness run;
    run.fs.sync_to_disk = false;
    MakeNightModule(run, c.ledger_exists);
    const Snapshot before = TakeSnapshot(run);
    run.fs.fail_at = c.n;
    run.fs.fail_err = c.injection.err;
    run.fs.fail_short = c.injection.short_write;
    run.fs.fail_after = c.onward;
    const Outcome stopped = run.Run();
    run.fs.CloseLeaked();
    run.fs.fail_at = 0;
    const std::string dir = run.dir.path().string();
    const NumberedCall& expected_call = reference.calls[c.n - 1];
    story_ = std::string(c.ledger_exists ? "with a ledger" : "without a ledger") + ", call " + std::to_string(c.n) +
             " (" + KindName(expected_call.call) + " " + InModule(expected_call.path) + "), " +
             c.injection.name + (c.onward ? " from there on" : " alone") + ": exit " +
             std::to_string(stopped.exit_code) + ", detail \"" + stopped.detail.substr(0, stopped.detail.find('\n')) +
             "\"";
    if (static_cast<int64_t>(run.fs.numbered.size()) < c.n || run.fs.numbered[c.n - 1].call != expected_call.call) {
      findings_.Add("the run made other calls than the uninterrupted one before the failing call", story_);
      return;
    }
    if (CostsOnlyAScan(expected_call) || (stopped.exit_code == 0 && OpenedAgain(run.fs.numbered, c.n))) {
      if (stopped.exit_code != 0) findings_.Add("a failure of the listing cache's own call stopped the night", story_);
      const std::string differences = Differences(reference.files, ModuleFiles(run));
      if (!differences.empty()) {
        findings_.Add("a night whose failed call cost only a scan or another open differs from an uninterrupted one",
                      story_ + differences);
      }
      return;
    }
    CheckStop(c, run.fs.numbered[c.n - 1], stopped, run, dir);
    const Snapshot after = TakeSnapshot(run);
    CheckImages(c, reference, before, after);

    const JournalRead journal = ParseJournal(ReadBytes(run / "DATA" / "TALLYRN.JNL"));
    const bool pass_complete = journal.day.has_value() && journal.day->pass_complete;
    const Outcome again = run.Run();
    if (again.exit_code != (pass_complete ? 2 : 0)) {
      findings_.Add(pass_complete ? "a second run after a complete pass is not refused (2)"
                                  : "a second run does not finish the day (exit 0)",
                    story_ + "; second run: exit " + std::to_string(again.exit_code) + " " + again.detail);
    }
    const std::string differences = Differences(reference.files, ModuleFiles(run));
    if (!differences.empty()) {
      findings_.Add("after a second run the files differ from an uninterrupted day's", story_ + ";" + differences);
    }
    const Snapshot finished = TakeSnapshot(run);
    for (size_t f = 0; f < kWatchedCount; ++f) {
      const ino_t was = before[f].bytes ? before[f].inode : after[f].inode;
      if (finished[f].bytes && was != 0 && finished[f].inode != was) {
        findings_.Add("a second run replaced a shared file (another inode)", story_ + "; " + kWatched[f].path);
      }
    }
  }

  const Findings& findings() const { return findings_; }

 private:
  // The stop line and the exit code, the location against the README and
  // the call that failed, the detail line against the file.
  void CheckStop(const Case& c, const NumberedCall& call, const Outcome& stopped, const RunHarness& run,
                 const std::string& dir) {
    const std::vector<StopLine> lines = StopLines(run);
    if (lines.size() != 1 || lines[0].number < 0) {
      findings_.Add("the screen does not show one \"Runtime error NNN at XXXX:XXXX.\" line", story_);
      return;
    }
    const StopLine& line = lines[0];
    const std::string where = "; the line says " + std::to_string(line.number) + " at " + line.operation + ":" +
                              line.place;
    if (stopped.exit_code != line.number) findings_.Add("the exit code is not the line's number", story_ + where);
    const int number = ExpectedNumber(c.injection, call);
    if (line.number != number) {
      findings_.Add(std::string(c.injection.name) + (c.injection.short_write ? "" : Reads(call) ? " reading" : " writing") +
                        " is not reported as " + std::to_string(number),
                    story_ + where);
    }
    auto operation = table_.operations.find(line.operation);
    if (operation == table_.operations.end()) {
      findings_.Add("the location's operation is not in the README's table", story_ + where);
    } else if (OperationsFor(call).count(operation->second) == 0) {
      findings_.Add(std::string("a failed ") + KindName(call.call) + " is reported as operation \"" +
                        operation->second + "\"",
                    story_ + where);
    }
    if (table_.places.count(line.place) == 0) {
      findings_.Add("the location's place is not in the README's table", story_ + where);
    }

    const DetailLine detail = ParseDetail(stopped.detail);
    if (!detail.parsed) {
      findings_.Add("the detail line is not 'tallyrn: OPERATION \"NAME\" (PATH): REASON'", story_);
      return;
    }
    if (operation != table_.operations.end() && detail.operation != operation->second) {
      findings_.Add("the detail line names another operation than the location", story_ + where);
    }
    if (PlacesFor(detail.name).count(line.place) == 0) {
      findings_.Add("the location's place is not the one of the file the detail names", story_ + where);
    }
    const bool lookup = call.call == FsCall::kStat || call.call == FsCall::kList;
    const std::string looked_in = call.call == FsCall::kList ? call.path : Parent(call.path);
    const bool names_path = detail.path == call.path;
    // A look at a directory itself (whether its listing in memory is still
    // its own) names that directory.
    const bool names_directory =
        lookup && (detail.directory == looked_in || (call.call == FsCall::kStat && detail.directory == call.path));
    if (!names_path && !names_directory) {
      findings_.Add("the detail line names neither the failed call's path nor the directory it read", story_);
    }
    // The name must be the one that maps to what the detail shows.
    const std::string mapped = MappedUpper(dir, detail.name);
    const bool name_fits = !detail.path.empty() ? Upper(detail.path) == mapped
                                                : mapped.rfind(Upper(detail.directory) + "/", 0) == 0;
    if (!name_fits) findings_.Add("the detail line's system name does not map to its path", story_);
  }

  // Every watched file is as the uninterrupted day had it when call N
  // began, or, when N is a call on it or its rewrite is under way (its
  // lock is there), as it stood at any point of that rewrite or as the
  // step leaves it: the next image that day gives it. One that was there
  // is the same file (inode). None is ever shorter: the day's images are
  // not. A file that a short write tore while nothing could be written
  // after it cannot be put right by that run; the second must.
  void CheckImages(const Case& c, const Reference& reference, const Snapshot& before, const Snapshot& after) {
    const std::vector<Snapshot>& day = reference.before;
    const size_t now = c.n - 1;
    for (size_t f = 0; f < kWatchedCount; ++f) {
      const bool written_now = InModule(reference.calls[now].path) == kWatched[f].path;
      const bool in_flight = day[now][f].locked || written_now;
      size_t from = now;
      while (day[from][f].locked && from > 0 && day[from - 1][f].locked) --from;
      std::vector<const FileImage*> allowed;
      for (size_t m = from; m <= now; ++m) {
        if (allowed.empty() || !(*allowed.back() == day[m][f])) allowed.push_back(&day[m][f]);
      }
      for (size_t m = now + 1; in_flight && m < day.size(); ++m) {
        if (day[m][f] == day[now][f]) continue;
        allowed.push_back(&day[m][f]);
        break;
      }
      std::string sizes;
      bool fits = false;
      for (const FileImage* image : allowed) {
        fits = fits || after[f] == *image;
        sizes += (sizes.empty() ? "" : " or ") + Size(*image) + Differing(after[f], *image);
      }
      if (!fits && !(written_now && c.injection.short_write && c.onward)) {
        findings_.Add(std::string(kWatched[f].path) + " is neither as it was before the failing step nor after it",
                      story_ + "; it holds " + Size(after[f]) + ", not the day's " + sizes);
      }
      if (before[f].bytes && after[f].bytes && after[f].inode != before[f].inode) {
        findings_.Add("a shared file was replaced (another inode)", story_ + "; " + kWatched[f].path);
      }
    }
  }

  static std::string Size(const FileImage& image) {
    return image.bytes ? std::to_string(image.bytes->size()) + " bytes" : "nothing";
  }
  // Where two images of one length part.
  static std::string Differing(const FileImage& a, const FileImage& b) {
    if (!a.bytes || !b.bytes || a.bytes->size() != b.bytes->size()) return "";
    size_t at = 0;
    while (at < a.bytes->size() && (*a.bytes)[at] == (*b.bytes)[at]) ++at;
    return " (differing from byte " + std::to_string(at) + ")";
  }

  const LocationTable& table_;
  Findings findings_;
  std::string story_;
};

// Every call of the day, each error it can meet, alone and from there on.
void SweepDay(bool ledger_exists) {
  const LocationTable table = ReadLocationTable();
  ASSERT_EQ(table.CodeOf("open"), "0001") << "no table of locations under \"## Failure stops\" in " << TALLYRN_README;
  ASSERT_FALSE(table.places.empty());
  const Reference reference = RunReference(ledger_exists);
  ASSERT_EQ(reference.before.size(), reference.calls.size() + 1);
  ASSERT_GT(reference.calls.size(), 100u);
  Sweep sweep(table);
  int cases = 0;
  for (int64_t n = 1; n <= static_cast<int64_t>(reference.calls.size()); ++n) {
    for (const Injection& injection : InjectionsFor(reference.calls[n - 1])) {
      for (bool onward : {false, true}) {
        // From there on, a later call's failure stops the night.
        if (onward && CostsOnlyAScan(reference.calls[n - 1])) continue;
        sweep.Run(Case{ledger_exists, n, injection, onward}, reference);
        ++cases;
      }
    }
  }
  sweep.findings().Report();
  std::printf("[ fault sweep ] %s: %zu calls, %d cases (each error a call can meet, alone and from there on), "
              "each run again\n",
              ledger_exists ? "with a ledger" : "without a ledger", reference.calls.size(), cases);
}

// ---- Looks at this machine's processes ------------------------------------

// The night over this machine's real processes, each look at them made
// through the seam: on a fresh module, or on one where a run that is gone
// (a reaped child of the test) left its lock a moment ago.
struct ProcessNight {
  Outcome outcome;
  std::vector<NumberedCall> calls;
  std::map<std::string, std::string> files;
};

// A process of this machine that has ended and been reaped.
pid_t EndedProcess() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

void LeaveLockOfAGoneRun(RunHarness& run) {
  RealFileSystem fs;
  RealProcesses machine(fs);
  RunLockHolder gone;
  gone.process = machine.Self();
  gone.process.pid = EndedProcess();
  gone.since = run.clock.EpochSeconds();
  gone.token = "gone-run";
  gone.refresh = 1;
  gone.refreshed_us = run.clock.MonotonicMicros();
  WriteBytes(run / "DATA" / "TALLYRN.RUN", RunLockText(gone));
}

bool LooksAtProcesses(const NumberedCall& call) {
  return call.path.rfind("/proc/", 0) == 0 || call.path == "/etc/machine-id";
}

ProcessNight RunOverRealProcesses(bool gone_runs_lock, int64_t fail_at, int err) {
  RunHarness run;
  run.fs.sync_to_disk = false;
  MakeNightModule(run, true);
  if (gone_runs_lock) LeaveLockOfAGoneRun(run);
  run.fs.fail_at = fail_at;
  run.fs.fail_err = err;
  RealProcesses machine(run.fs);
  ProcessNight night;
  night.outcome = run.RunWith(machine);
  run.fs.CloseLeaked();
  run.fs.fail_at = 0;
  night.calls = run.fs.numbered;
  if (night.outcome.exit_code == kExitRunning) {
    // Refused while the gone run's process could not be looked at: the
    // next start, which can look, runs the night.
    RealProcesses again(run.fs);
    night.outcome = run.RunWith(again);
  }
  night.files = ModuleFiles(run);
  return night;
}

// A look at this machine's processes that fails (an unreadable or hidden
// /proc, a descriptor short) makes a process unknown and never stops the
// night: at worst the start is refused as if a run were under way, and the
// next start runs the night as an uninterrupted one.
TEST(FaultSweep, FailedLooksAtProcessesCostNoNight) {
  for (const bool gone_runs_lock : {false, true}) {
    const std::string scenario = gone_runs_lock ? "a gone run's lock left" : "a fresh module";
    const ProcessNight reference = RunOverRealProcesses(gone_runs_lock, 0, 0);
    ASSERT_EQ(reference.outcome.exit_code, 0) << scenario << ": " << reference.outcome.detail;
    int looks = 0;
    for (int64_t n = 1; n <= static_cast<int64_t>(reference.calls.size()); ++n) {
      const NumberedCall& call = reference.calls[n - 1];
      if (!LooksAtProcesses(call)) continue;
      ++looks;
      for (const Injection& injection : InjectionsFor(call)) {
        if (injection.short_write) continue;
        const std::string name = scenario + ", call " + std::to_string(n) + " (" + KindName(call.call) + " " +
                                 call.path + ") " + injection.name;
        const ProcessNight night = RunOverRealProcesses(gone_runs_lock, n, injection.err);
        EXPECT_EQ(night.outcome.exit_code, 0) << name << ": " << night.outcome.detail;
        EXPECT_EQ(Differences(reference.files, night.files), "") << name;
      }
    }
    EXPECT_GT(looks, 0) << scenario << ": the night looked at no process";
  }
}

TEST(FaultSweep, DayThatCreatesTheLedger) { SweepDay(false); }

TEST(FaultSweep, DayWithALedger) { SweepDay(true); }

}  // namespace
}  // namespace tallyrn
