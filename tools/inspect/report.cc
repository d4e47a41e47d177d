/*
 * Works out a Report from file contents handed to it: what the files hold, what a run started now
 * would do, and what is wrong. BuildModuleReport goes through the sections in a fixed order and
 * passes one list of problems along; BuildFileReport fills the section of a single file. The order
 * of that list matters, because Report::ExitCode returns the first error number in it. The
 * journal's part needs the finished run lock section, and the daily guard needs the journal's next
 * run, so those three are built in that order. Raw record texts pass through Glyphs and paths
 * through DisplayPath before they are stored.
 */
#include "inspect/report.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "economy/records.h"
#include "hostgame/host_records.h"
#include "hostgame/locks.h"
#include "hostgame/mail.h"
#include "inspect/display.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/record_image.h"
#include "run/journal.h"
#include "run/program.h"
#include "run/shop_config.h"
#include "run/start_decision.h"

namespace tallyrn::inspect {
namespace {

// The bytes left after the last whole record: if kSize were 100, a file of 250 bytes would give
// 50, and one of 200 would give 0.
template <typename Record>
uint64_t PartialBytes(const std::string& bytes) {
  return bytes.size() % Record::kSize;
}

FileHeader Header(const FileContents& file, const std::string& name) {
  FileHeader header{.name = name};
  if (!file.path.empty()) header.path = DisplayPath(file.path);
  // The reason is set exactly when the file was not read. The renderers depend on this when they
  // dereference it.
  if (!file.read()) header.reason = DisplayPath(file.error->reason);
  return header;
}

std::string ErrorSuffix(int error) { return " (error " + std::to_string(error) + ")"; }

// The file must have an error. Its number goes into the text and into the problem itself, where it
// can become the exit code.
Problem Unreadable(const std::string& name, const FileContents& file) {
  return Problem{name + " cannot be read: " + DisplayPath(file.error->reason) + ErrorSuffix(file.error->number),
                 file.error->number};
}

std::string PartialText(const std::string& name, uint64_t bytes) {
  return name + " ends in a partial record of " + Count(bytes, "byte", "bytes");
}

RosterRow MakeRosterRow(uint64_t record, const ShopPlayerRec& rec) {
  RosterRow row{.record = record,
                .handle = Glyphs(rec.Handle().str()),
                .name = Glyphs(rec.UserName().str()),
                .has_shop = rec.HasShop(),
                .shop_name = Glyphs(rec.ShopName().str()),
                .kind = rec.ShopKind(),
                .kind_name = ShopKindName(rec.ShopKind()).str(),
                .day_count = rec.DayCount()};
  // Worker slots are numbered from 1, so the loop includes kWorkerSlots.
  for (int i = 1; i <= ShopPlayerRec::kWorkerSlots; ++i) {
    const WorkerSlot slot = rec.Worker(i);
    // A slot of neither kind, whatever it holds, counts as other, so the three counts add up to
    // kWorkerSlots. The wages are summed over the same slots, without regard to kind.
    if (slot.WorkerKind() == 1) ++row.workers.kind1;
    else if (slot.WorkerKind() == 2) ++row.workers.kind2;
    else ++row.workers.other;
    row.wages += slot.Wage();
  }
  return row;
}

RosterSection BuildRoster(const FileContents& file, const std::string& name,
                          std::vector<Problem>& problems) {
  RosterSection section{.file = Header(file, name)};
  // An unread file leaves a section with just its header; the renderers then show the reason in
  // place of the rows.
  if (!file.read()) {
    problems.push_back(Unreadable(name, file));
    return section;
  }
  const std::vector<ShopPlayerRec> records = WholeRecords<ShopPlayerRec>(file.bytes);
  // Records are numbered from 1, the numbering the journal uses too.
  for (size_t k = 0; k < records.size(); ++k) section.rows.push_back(MakeRosterRow(k + 1, records[k]));
  section.partial_bytes = PartialBytes<ShopPlayerRec>(file.bytes);
  if (section.partial_bytes != 0) {
    // Has no error number, because the run passes over these bytes. Alone it makes the exit code
    // 1.
    problems.push_back({PartialText(name, section.partial_bytes) + ", which the run neither counts nor reads"});
  }
  return section;
}

LedgerSection BuildLedger(const FileContents& file, const std::string& name,
                          std::vector<Problem>& problems) {
  LedgerSection section{.file = Header(file, name), .present = file.exists};
  // A ledger that does not exist is no problem, so this comes before the test for reading.
  if (!file.exists) return section;
  if (!file.read()) {
    // The number stands in the text but not in the problem's error field, here and for the partial
    // record below: the run meets the fault only if it has a debt to record.
    problems.push_back({name + " cannot be read: " + DisplayPath(file.error->reason) +
                        "; recording a debt stops the run" + ErrorSuffix(file.error->number)});
    return section;
  }
  const std::vector<DebtRecord> records = WholeRecords<DebtRecord>(file.bytes);
  for (size_t k = 0; k < records.size(); ++k) {
    const DebtRecord& rec = records[k];
    section.rows.push_back({.record = k + 1,
                            .name = Glyphs(rec.UserName().str()),
                            .handle = Glyphs(rec.Handle().str()),
                            .amount = rec.Amount(),
                            .carried = rec.Carried()});
  }
  section.partial_bytes = PartialBytes<DebtRecord>(file.bytes);
  if (section.partial_bytes != 0) {
    problems.push_back({PartialText(name, section.partial_bytes) +
                        ": recording a debt stops the run with error 100"});
  }
  return section;
}

// The host player file; `settles` when the run settles a Fast-Food shop
// tonight and so stops on what it cannot read.
HostSection BuildHost(const FileContents& file, const std::string& name, bool settles,
                      bool list_records, std::vector<Problem>& problems) {
  HostSection section{.file = Header(file, name), .list_records = list_records};
  if (!file.read()) {
    // When no shop is to be settled the run does without this file, so the failure is left to the
    // header's reason and is not counted as a problem.
    if (settles) problems.push_back(Unreadable(name, file));
    return section;
  }
  const std::vector<HostPlayerRec> records = WholeRecords<HostPlayerRec>(file.bytes);
  // Counts the whole records even when they are not listed, so the count can be shown without
  // rows.
  section.record_count = records.size();
  section.partial_bytes = PartialBytes<HostPlayerRec>(file.bytes);
  if (list_records) {
    for (size_t k = 0; k < records.size(); ++k) {
      // Positions start at 0, unlike roster records: they are the index that OwnerPosition returns
      // and FindOwner uses.
      section.rows.push_back({.position = k,
                              .name = Glyphs(records[k].Name().str()),
                              .gold = records[k].Gold(),
                              .bank = records[k].Bank()});
    }
  }
  if (section.partial_bytes != 0) {
    // A partial record is told in either case, but its error number is given only when the run
    // settles a shop tonight and so would stop on it.
    problems.push_back({PartialText(name, section.partial_bytes) +
                            ": the run stops with error 100 when it settles a Fast-Food shop",
                        settles ? kErrorShortRead : 0});
  }
  return section;
}

ConfigSection BuildConfig(const FileContents& file, const std::string& name,
                          const std::optional<HostPlace>& host, std::vector<Problem>& problems) {
  ConfigSection section{.file = Header(file, name), .present = file.exists};
  // An absent configuration passes both tests and adds no problem here.
  if (file.exists && !file.read()) {
    problems.push_back(Unreadable(name, file));
  } else if (file.exists && file.bytes.size() < ShopConfig::kSize) {
    problems.push_back({name + " holds " + Count(file.bytes.size(), "byte", "bytes") + ", less than its " +
                            std::to_string(ShopConfig::kSize) + "-byte record: the run stops with error 100",
                        kErrorShortRead});
  }
  // Without a host place there is no game path to show, and the three path fields stay unset.
  if (!host) return section;
  section.game_path = Glyphs(host->game_path.str());
  // Error 0 means that the path was mapped. One of the two fields is set, never both, and
  // ConfigText relies on that.
  if (host->directory.error == 0) section.directory = DisplayPath(host->directory.path);
  else section.mapping_problem = DisplayPath(host->directory.problem);
  return section;
}

// Both optionals must be set. AddHostPart tests mapping_problem first, and BuildConfig sets the
// game path before it. Without a shop to settle the mapping error is told but has no number.
Problem MappingProblem(const ConfigSection& config, bool settles, int error) {
  return Problem{"GamePath \"" + *config.game_path + "\" cannot be mapped: " + *config.mapping_problem,
                 settles ? error : 0};
}

OwnerRow FindOwner(uint64_t record, const ShopPlayerRec& shop, const HostPlace& place,
                   const std::vector<HostPlayerRec>& host) {
  OwnerRow row{.record = record, .handle = Glyphs(shop.Handle().str()), .found = false};
  // The position is an index from 0 into `host`, and the mail file's name is made from the same
  // number. Position 0 is a valid owner, so the test is for a missing value and not for zero.
  const std::optional<uint32_t> k = OwnerPosition(shop, host);
  if (!k) return row;
  row.found = true;
  row.host_position = *k;
  row.mail_file = Glyphs(MailFileName(place.game_path, *k).str());
  row.gold = host[*k].Gold();
  row.bank = host[*k].Bank();
  return row;
}

// The owners of tonight's Fast-Food shops, looked up in `host` when it
// was read; `place` is null when the configuration could not be read.
std::vector<OwnerRow> BuildOwners(const std::vector<ShopPlayerRec>& roster, const HostPlace* place,
                                  const FileContents* host, const std::string& host_name,
                                  std::vector<Problem>& problems) {
  std::vector<HostPlayerRec> host_records;
  // The place is tested first, because without it the host file is not consulted at all.
  const bool host_read = place != nullptr && host->read();
  if (host_read) host_records = WholeRecords<HostPlayerRec>(host->bytes);
  std::vector<OwnerRow> owners;
  for (size_t k = 0; k < roster.size(); ++k) {
    // Other shops are skipped but still counted, so a row keeps its roster number: Fast-Food shops
    // in records 1 and 3 give rows 1 and 3.
    if (!IsFastFood(roster[k])) continue;
    if (!host_read) {
      // `found` is left unset: whether the owner exists is unknown, and the row must not read as
      // "not found". No problem is added for it either.
      owners.push_back(OwnerRow{.record = k + 1, .handle = Glyphs(roster[k].Handle().str())});
      continue;
    }
    owners.push_back(FindOwner(k + 1, roster[k], *place, host_records));
    // FindOwner sets `found` on each path, so it can be dereferenced here.
    if (!*owners.back().found) {
      problems.push_back({"the owner \"" + owners.back().handle + "\" of the Fast-Food shop in roster record " +
                          std::to_string(k + 1) + " is not in " + host_name +
                          ": the run ends that shop's day there, with no settlement, debt or mail"});
    }
  }
  return owners;
}

LeftoverRow MakeLeftover(const SideFile& side, bool is_lock, const std::string& belongs_to,
                         int64_t now_micros) {
  // Microseconds, kept whole for the comparison with kStaleLockMicros and cut to milliseconds for
  // show: 12345678 gives 12345 ms. A file dated after `now_micros` gets a negative age.
  const int64_t age = now_micros - side.modified_micros;
  return LeftoverRow{.name = Glyphs(side.name),
                     .path = DisplayPath(side.path),
                     .is_lock = is_lock,
                     .belongs_to = Glyphs(belongs_to),
                     .age_ms = age / 1000,
                     .stale = is_lock && age >= kStaleLockMicros};
}

// Looks at the side files of one rewrite: the lock of the guarded file, the lock of the temporary
// file, and the temporary file itself. A file that is not present adds no row.
void AddLeftovers(const RewriteFiles& files, int64_t now_micros, std::vector<LeftoverRow>& rows,
                  std::vector<Problem>& problems) {
  // The two arrays run in parallel: index 0 is the lock of the guarded file, index 1 that of the
  // temporary file.
  const SideFile* locks[] = {&files.file_lock, &files.temp_lock};
  const std::string guarded[] = {files.guarded, files.temp.name};
  bool temp_lock_held = false;
  for (int i = 0; i < 2; ++i) {
    if (!locks[i]->present) continue;
    rows.push_back(MakeLeftover(*locks[i], true, guarded[i], now_micros));
    // Refers into `rows`, so it must not be used after the next push_back, which may move the
    // elements.
    const LeftoverRow& row = rows.back();
    if (row.stale) {
      problems.push_back({row.name + " is " + AgeText(row.age_ms) +
                          " old, left by a program that stopped: the run breaks it after waiting about 3 s"});
    } else if (i == 1) {
      temp_lock_held = true;
    }
  }
  if (!files.temp.present) return;
  rows.push_back(MakeLeftover(files.temp, false, files.guarded, now_micros));
  // Under a fresh lock of its own the temporary file is a rewrite going on.
  if (!temp_lock_held) {
    problems.push_back({rows.back().name + " is left over from a rewrite of " + Glyphs(files.guarded) +
                        " that stopped; the next rewrite replaces it"});
  }
}

Problem SpellingProblem(const SpellingClash& clash) {
  std::string others;
  // The spelling the run uses is not among the others, hence the added 1 below. With two others
  // the text reads "exists in 3 spellings: the run uses A, not B or C".
  for (const std::string& other : clash.others) others += (others.empty() ? "" : " or ") + DisplayPath(other);
  return {Glyphs(clash.name) + " exists in " + Count(clash.others.size() + 1, "spelling", "spellings") +
          ": the run uses " + DisplayPath(clash.path) + ", not " + others};
}

// LASTTIME.DAT as the run's daily guard reads it.
StampFile StampFileOf(const ModuleFiles& module) {
  const FileContents& file = module.last_time;
  const bool read = file.exists && file.read();
  // An absent or unread file gives no stamp. The first line is passed on raw, because it is
  // compared with today's stamp; the form changed by Glyphs is for display.
  return StampFile{read ? std::optional<std::string>(FirstLine(file.bytes)) : std::nullopt, module.last_time_modified};
}

DailyGuardSection BuildDailyGuard(const ModuleFiles& module, bool refused, std::vector<Problem>& problems) {
  const FileContents& file = module.last_time;
  DailyGuardSection section{.file = Header(file, file.name), .present = file.exists};
  // Set before the early returns, because both renderers show today's stamp and date for an absent
  // or unread file as well.
  section.today_stamp = DateStamp(module.today).str();
  section.today = DateText(module.today);
  if (!file.exists) return section;
  if (!file.read()) {
    // This is the one place that lists the unread stamp file as a problem; DecideDay only refuses
    // because of it.
    problems.push_back(Unreadable(file.name, file));
    return section;
  }
  section.stamp = Glyphs(FirstLine(file.bytes));
  section.modified = DateText(module.last_time_modified);
  const StampFile stamp = StampFileOf(module);
  section.stamped_today = StampedToday(stamp, module.today);
  section.dated_ahead = StampDatedAhead(stamp, module.today).has_value();
  // The journal's verdict, handed in by the caller, so the journal's section has to be built
  // before this one.
  section.refused = refused;
  return section;
}

// ---- The run lock ---------------------------------------------------------

std::string HolderText(const RunLockSection& lock) {
  if (!lock.holder) return "its text names no holder";
  return "process " + std::to_string(lock.holder->pid) + " on host " + lock.holder->host + ", since " +
         lock.holder->since;
}

// DATA\TALLYRN.RUN as a run started now finds it (see RunLock::Take).
RunLockSection BuildRunLock(const ModuleFiles& module, Processes& processes, std::vector<Problem>& problems) {
  const FileContents& file = module.run_lock;
  // A lock that could not be read counts as present even when it is not known to exist; taking it
  // for absent would report that no run is under way.
  RunLockSection section{.file = Header(file, file.name), .present = file.exists || !file.read()};
  if (!section.present) return section;
  if (!file.read()) {
    problems.push_back(Unreadable(file.name, file));
    return section;
  }
  // Text that names no holder gives no value, yet the lock is still judged below.
  const std::optional<RunLockHolder> holder = ParseRunLock(file.bytes);
  if (holder) {
    section.holder = RunLockHolderRow{.pid = holder->process.pid,
                                      .host = Glyphs(holder->process.host),
                                      .since = LocalTimeText(holder->since)};
  }
  const int64_t now = module.now_micros / 1000000;
  // A file time later than the clock gives 0 and not a negative age. For example, 1000 s now and a
  // file time of 1003 s give 0.
  section.age_seconds = std::max<int64_t>(0, now - file.modified_seconds);
  const RunLockJudgement judged = JudgeRunLock(holder, processes.Self(), module.boot_micros, processes);
  section.state = judged.state;
  // Held and unsure add no problem: the first is a run at work, the second cannot be told. The
  // three states below are reported without an error number, even though a stopped run gets a new
  // one refused.
  if (*section.state == RunLockState::kHolderGone) {
    problems.push_back({file.name + " is left by a run that stopped (" + HolderText(section) +
                        "): its process has ended, and a run started now breaks the lock"});
  } else if (*section.state == RunLockState::kStale) {
    // The seconds told are those of the judgement that found the lock stale, not the section's own
    // age_seconds.
    problems.push_back({file.name + " has not been refreshed for " + std::to_string(judged.age_us / 1000000) +
                        " s (" + HolderText(section) + "; a run under way refreshes it every " +
                        std::to_string(kRunLockRefreshSeconds) + " s): a run started now takes it for stale "
                        "and breaks it"});
  } else if (*section.state == RunLockState::kStopped) {
    // Without a known holder the word PID takes the number's place in the two kill commands.
    const std::string pid = section.holder ? std::to_string(section.holder->pid) : "PID";
    problems.push_back({file.name + " is held by a run whose process is stopped (" + HolderText(section) +
                        "): let it go on with kill -CONT " + pid + ", or end it with kill " + pid +
                        "; a run started now is refused until the lock has not been refreshed for " +
                        std::to_string(kRunLockStaleSeconds) + " s"});
  }
  return section;
}

// ---- The run journal and what a run started now does ---------------------

StepState Step(bool needed, bool begun, bool done) {
  if (!needed) return StepState::kNotNeeded;
  if (done) return StepState::kDone;
  return begun ? StepState::kBegun : StepState::kToDo;
}

// A record under way is always a shop's: one whose owner is missing is
// finished when it is journaled.
UnderWayRow MakeUnderWay(const RecordProgress& p) {
  const RecordedShop& shop = *p.shop;
  // The earnings and costs are shown as the statement and the run record
  // show them.
  return UnderWayRow{.record = p.record,
                     .handle = Glyphs(p.handle),
                     .ledger = Step(shop.tally.Debt != 0, p.ledger.has_value(), p.ledger_done),
                     .mail = Step(true, p.mail.has_value(), p.mail_done),
                     .host = Step(true, p.host.has_value(), p.host_done),
                     .host_position = shop.host_index,
                     .earned = shop.tally.EarnedShown,
                     .costs = shop.tally.CostsShown,
                     .debt = shop.tally.Debt};
}

// Splits the day's records into three groups that the renderers show apart: finished, the one
// under way, and those still to do.
void DescribeDay(const JournalDay& day, JournalSection& section) {
  section.day = JournalDayRow{DateText(day.date), Glyphs(day.stamp), day.records};
  section.pass_complete = day.pass_complete;
  // A complete pass covers the whole roster of that day, even where the progress reaches less far:
  // 5 records with progress through 3 give 5.
  section.handled_through = day.pass_complete ? std::max(day.records, day.HandledThrough()) : day.HandledThrough();
  for (const auto& [k, p] : day.progress) {
    // An unfinished record is left out here; the one in flight gets a row of its own below.
    if (p.Finished()) section.done.push_back({.record = k, .handle = Glyphs(p.handle), .owner_missing = p.missing});
  }
  const RecordProgress* in_flight = day.InFlight();
  if (in_flight != nullptr) section.under_way = MakeUnderWay(*in_flight);
  // A complete pass leaves nothing to do, so the list stays empty.
  if (day.pass_complete) return;
  // Skips the record under way, which comes right after the handled ones. With 6 records and 3
  // handled, the list is 5 and 6 while record 4 is in flight, and 4 to 6 otherwise.
  for (uint64_t k = day.HandledThrough() + (in_flight != nullptr ? 2 : 1); k <= day.records; ++k) {
    section.to_do.push_back(k);
  }
}

// Sets none of the flags such as already_run; a caller with a special case sets its flag
// afterwards, and the text report words the refusal by it.
NextRun Refused(int exit_code, std::string reason) {
  return NextRun{.action = NextAction::kRefused, .exit_code = exit_code, .reason = std::move(reason)};
}

// The refusals the run makes before it opens the roster: today's night
// already run, or a night of a later date.
std::optional<NextRun> RefusedBeforeTheRoster(const StartDecision& start, const CalendarDate& today) {
  if (start.action == DayStart::kRepeat) {
    NextRun refused = Refused(2, "already run today: " + start.why);
    // Read in two places: the text report words the refusal by it, and BuildModuleReport passes it
    // to the daily guard.
    refused.already_run = true;
    return refused;
  }
  if (start.action == DayStart::kDateAhead) {
    NextRun refused = Refused(kExitDateAhead, start.why + ", a date after today, " + DateText(today));
    refused.later_date = true;
    return refused;
  }
  return std::nullopt;
}

// What the run does with the day once it holds the module: a journal it
// cannot read or will not act on stops it first; then a journal of a later
// date refuses it, and today's journal decides whether today's night ran,
// or LASTTIME.DAT where no journal of today stands; then a roster it cannot
// open stops it with that file's error; today's unfinished day
// is resumed; an earlier date's unfinished day is resumed and finished,
// then a new day starts; otherwise a new day starts. `roster` is null when
// the roster cannot be read (a problem of its own).
NextRun DecideDay(const ModuleFiles& module, const JournalRead& journal, const std::vector<ShopPlayerRec>* roster,
                  std::vector<Problem>& problems) {
  const std::string name = kJournalName;
  // Tested on the file itself, because an unread journal reaches this point as an empty
  // JournalRead, just like an absent one.
  if (module.journal.exists && !module.journal.read()) {
    problems.push_back(Unreadable(name, module.journal));
    return Refused(module.journal.error->number, name + " cannot be read: " + DisplayPath(module.journal.error->reason));
  }
  if (!journal.damage.empty()) {
    const std::string damage = Glyphs(journal.damage);
    problems.push_back({name + " is damaged: " + damage + "; the run stops with error 100 before changing anything",
                        kErrorShortRead});
    return Refused(kErrorShortRead, name + " is damaged: " + damage);
  }
  if (module.last_time.exists && !module.last_time.read()) {
    // Adds no problem here; BuildDailyGuard does that, and the fault would otherwise be listed
    // twice.
    return Refused(module.last_time.error->number,
                   module.last_time.name + " cannot be read: " + DisplayPath(module.last_time.error->reason));
  }
  const JournalDay* day = journal.day ? &*journal.day : nullptr;
  // The run's own rule; a roster that cannot be read (a problem of its
  // own) is not compared.
  const std::string& bytes = module.roster.bytes;
  // The reader copies straight from the roster's bytes in memory and checks no range, so the
  // offsets asked for have to lie within the records counted by roster->size().
  const std::map<uint64_t, StartRecord> records =
      roster != nullptr ? ReadStartRecords(day, module.today, roster->size(),
                                           [&bytes](uint64_t offset, char* buffer, size_t n) {
                                             std::copy_n(bytes.data() + offset, n, buffer);
                                           })
                        : std::map<uint64_t, StartRecord>{};
  // For an unread roster the count is UINT64_MAX, which no record number can exceed, and there are
  // no records to compare. An unread file thus does not pass for a roster that is too short.
  const StartDecision start = DecideStart(day, StampFileOf(module), module.today,
                                          roster != nullptr ? roster->size() : UINT64_MAX, records);
  // Comes before the roster's own error, so a night already run is refused as such even when the
  // roster cannot be read.
  if (std::optional<NextRun> refused = RefusedBeforeTheRoster(start, module.today)) return *refused;
  // Then it opens the roster, and one it cannot open stops it.
  if (roster == nullptr && module.roster.error) {
    return Refused(module.roster.error->number,
                   module.roster.name + " cannot be read: " + DisplayPath(module.roster.error->reason));
  }
  switch (start.action) {
    // The journal and the roster differ on a record. Nothing is resumed: the fault is listed as a
    // problem, and the next run is a stop with the same number.
    case DayStart::kContradiction: {
      const std::string why = "record " + std::to_string(start.record) + " " + start.why;
      problems.push_back({name + " does not agree with the roster: " + why + "; the run stops with error 100",
                          kErrorShortRead});
      return Refused(kErrorShortRead, name + " does not agree with the roster: " + why);
    }
    case DayStart::kResume:
      return NextRun{.action = NextAction::kResume, .record = start.record, .finish_first = start.finish_first};
    case DayStart::kFinishThenNewDay:
      return NextRun{
          .action = NextAction::kFinishThenNewDay, .record = start.record, .finish_first = start.finish_first};
    // What remains is a new day; a repeat and a date ahead have returned above.
    default: break;
  }
  // Relies on the initial action of a NextRun being the new day.
  return NextRun{};
}

// The run's rule: a start beside no file of the program is refused before
// anything else; then it takes the run lock. A lock it cannot read stops
// it, and one of a run under way refuses it; a lock whose holder has
// ended, or a stale one, it breaks, and goes on with the day. The day's
// problems are found all the same.
NextRun DecideNextRun(const ModuleFiles& module, const JournalRead& journal,
                      const std::vector<ShopPlayerRec>* roster, const RunLockSection& lock,
                      std::vector<Problem>& problems) {
  // Called before the tests below, even though a refusal there discards its answer, because it
  // adds the day's problems to the list.
  NextRun next = DecideDay(module, journal, roster, problems);
  if (module.program_file.empty()) {
    // Adds no problem, since BuildModuleReport has already put this one at the head of the list.
    NextRun refused = Refused(1, "neither TALLYRN.EXE nor tallyrn is in the module's directory");
    refused.no_program_file = true;
    return refused;
  }
  if (!lock.present) return next;
  // A lock that is present without a state is one that could not be read, so both its error and
  // its reason are set.
  if (!lock.state) {
    return Refused(module.run_lock.error->number, lock.file.name + " cannot be read: " + *lock.file.reason);
  }
  if (*lock.state == RunLockState::kHeld || *lock.state == RunLockState::kStopped) {
    NextRun refused = Refused(kExitRunning, std::string(*lock.state == RunLockState::kHeld ? "another run is under way: "
                                                                                          : "another run is stopped: ") +
                                                HolderText(lock));
    refused.another_run = true;
    return refused;
  }
  // Both flags go on top of whatever the day decided, even a refusal: the run breaks the lock
  // first and meets the day's refusal after that. For an unsure lock both are true.
  next.watches_lock = *lock.state == RunLockState::kUnsure;
  next.breaks_lock = true;
  return next;
}

JournalSection BuildJournal(const ModuleFiles& module, const std::vector<ShopPlayerRec>* roster,
                            const RunLockSection& lock, std::vector<Problem>& problems) {
  const FileContents& file = module.journal;
  JournalSection section{.file = Header(file, file.name), .present = file.exists};
  // Stays empty for an absent or unread journal, with no damage and no day. DecideDay then looks
  // at the file's own error.
  JournalRead journal;
  if (file.exists && file.read()) {
    journal = ParseJournal(file.bytes);
    if (!journal.damage.empty()) {
      section.damage = Glyphs(journal.damage);
    } else {
      // What follows the last whole entry: 500 bytes with a valid length of 480 give 20 torn
      // bytes. A damaged journal gets neither this count nor a day.
      section.torn_bytes = file.bytes.size() - journal.valid_length;
      if (journal.day) DescribeDay(*journal.day, section);
    }
  }
  // Worked out whatever the journal's condition, because an absent or damaged one also settles
  // what a run would do.
  section.next_run = DecideNextRun(module, journal, roster, lock, problems);
  return section;
}

bool HasFastFood(const std::vector<ShopPlayerRec>& roster) {
  return std::any_of(roster.begin(), roster.end(), IsFastFood);
}

// The host game's part: the mapping of GamePath, the host player file and
// the owners of the Fast-Food shops, in the order the run meets them.
void AddHostPart(const ModuleFiles& module, const std::vector<ShopPlayerRec>& roster, Report& report) {
  // False for an empty roster, and so for an unread one, which arrives here empty. The host file's
  // faults then have no error number.
  const bool settles = HasFastFood(roster);
  // Null when there is no host place. The host name then stays empty, which does no harm, as the
  // owners are not looked up.
  const HostPlace* place = module.host_place ? &*module.host_place : nullptr;
  std::string host_name;
  if (place != nullptr) {
    host_name = Glyphs(module.host.name);
    // Needs the configuration's section, so BuildConfig has to run first. When the path cannot be
    // mapped the report gets a problem in place of a host section.
    if (report.config->mapping_problem) {
      report.problems.push_back(MappingProblem(*report.config, settles, place->directory.error));
    } else {
      report.host = BuildHost(module.host, host_name, settles, false, report.problems);
    }
  }
  // Filled in even without a host place, so the Fast-Food shops are still listed, with their
  // owners unknown.
  report.owners = BuildOwners(roster, place, &module.host, host_name, report.problems);
}

}  // namespace

// The first error number in the list wins, so the order in which the sections are built decides
// the result: numbers 0, 100 and 5 give 100. Problems without a number give 1, and an empty list
// gives 0.
int Report::ExitCode() const {
  if (problems.empty()) return 0;
  for (const Problem& problem : problems) {
    if (problem.error != 0) return problem.error;
  }
  return 1;
}

Report BuildModuleReport(const ModuleFiles& module, Processes& processes) {
  Report report;
  report.directory = DisplayPath(module.directory);
  if (module.program_file.empty()) {
    report.problems.push_back({"neither TALLYRN.EXE nor tallyrn is in the module's directory: the run "
                               "refuses to start (exit code 1)"});
  } else {
    report.program_file = DisplayPath(module.program_file);
  }
  // An unread roster becomes an empty list here. The journal below gets a null pointer instead, so
  // that it can tell an unread roster from one without records.
  const std::vector<ShopPlayerRec> roster =
      module.roster.read() ? WholeRecords<ShopPlayerRec>(module.roster.bytes) : std::vector<ShopPlayerRec>{};
  // The run takes its lock, then reads its journal before LASTTIME.DAT:
  // their faults come first, in that order.
  report.run_lock = BuildRunLock(module, processes, report.problems);
  report.journal = BuildJournal(module, module.roster.read() ? &roster : nullptr, *report.run_lock, report.problems);
  report.daily_guard = BuildDailyGuard(module, report.journal->next_run.already_run, report.problems);
  report.config = BuildConfig(module.config, module.config.name, module.host_place, report.problems);
  report.roster = BuildRoster(module.roster, module.roster.name, report.problems);
  AddHostPart(module, roster, report);
  report.ledger = BuildLedger(module.ledger, module.ledger.name, report.problems);
  // Makes the list exist even if nothing is added, so that the reports show that there are none
  // and do not leave the section out.
  report.leftovers.emplace();
  AddLeftovers(module.ledger_rewrite, module.now_micros, *report.leftovers, report.problems);
  // The side files of the host rewrite are looked at only when the host directory was mapped.
  if (module.host_place && module.host_place->directory.error == 0) {
    AddLeftovers(module.host_rewrite, module.now_micros, *report.leftovers, report.problems);
  }
  for (const SpellingClash& clash : module.spelling_clashes) report.problems.push_back(SpellingProblem(clash));
  return report;
}

Report BuildFileReport(FileKind kind, const FileContents& file, const std::optional<HostPlace>& host) {
  Report report;
  // The directory stays empty, which is how the renderers recognise a one-file report.
  report.file = DisplayPath(file.name);
  report.kind = KindName(kind);
  // The file asked for is needed, whatever a run would do without it.
  if (!file.read()) {
    // No section is built in this case, so the report consists of the file's name, its kind and
    // this problem.
    report.problems.push_back(Unreadable(report.file, file));
    return report;
  }
  switch (kind) {
    case FileKind::kRoster: report.roster = BuildRoster(file, report.file, report.problems); break;
    case FileKind::kLedger: report.ledger = BuildLedger(file, report.file, report.problems); break;
    // No run is being judged, so `settles` is false and a partial record has no error number. The
    // rows are asked for, unlike in a module report.
    case FileKind::kHost: report.host = BuildHost(file, report.file, false, true, report.problems); break;
    case FileKind::kConfig: report.config = BuildConfig(file, report.file, host, report.problems); break;
  }
  return report;
}

}  // namespace tallyrn::inspect
