#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_names.h"
#include "economy/settlement.h"
#include "hostgame/step_record.h"
#include "platform/clock.h"
#include "platform/codec.h"
#include "platform/files.h"
#include "run/run_lock.h"

namespace tallyrn {

// The run journal: a file of the module's own that the run writes as it
// goes, so that a night stopped anywhere is finished by the next run with
// every shop settled exactly once. Each entry is one line, its CRC-32 in
// hex, a blank, its name and key=value fields, strings in hex; a torn last
// entry is recognised and cut off, a damaged entry elsewhere is never acted
// on. It holds the last day only: a new day replaces it.

// What a sysop does with a journal the run will not act on. Its night's
// stamp is on the disk before any shop is settled, so a start after the
// journal is moved away is refused the same day and a later day starts
// afresh.
inline constexpr const char* kJournalRemedy =
    "nothing was changed. Inspect it with tallyrn-inspect; moving it away settles no shop twice (a start the "
    "same day is refused as already run, a later day starts afresh) and leaves the shops the night had not "
    "reached for the next day.";

// One Fast-Food day as settled, with all that is needed to finish it byte
// for byte.
struct RecordedShop {
  uint64_t record = 0;  // its roster position, from 1
  std::string handle;   // the roster record's Handle
  std::string user_name;
  uint16_t day_count = 0;  // the raised DayCount
  uint32_t host_index = 0;
  DayTally tally;
  int64_t gold_change = 0;  // settled minus found
  int64_t bank_change = 0;
  int32_t gold_after = 0;  // the settled host record's amounts
  int32_t bank_after = 0;
  std::string statement;  // the mail text
  // The roster record as the day writes it back, whole, so that parts a
  // disk lost after the write-back can be put back ("" in a journal of an
  // earlier version).
  std::string roster_record = {};
};

// What the journal tells of one roster record.
struct RecordProgress {
  uint64_t record = 0;
  std::string handle;
  bool missing = false;  // a shop whose owner was not in the host player file
  std::optional<RecordedShop> shop;
  std::optional<LedgerRead> ledger;  // read under the locks, before the write
  std::optional<WrittenSpan> ledger_span;  // what the write replaces
  bool ledger_done = false;
  std::optional<MailRead> mail;
  bool mail_done = false;
  std::optional<HostRead> host;
  std::optional<WrittenSpan> host_span;
  bool host_done = false;
  bool complete = false;  // written back to the roster: the record is done

  bool Finished() const { return missing || complete; }
};

struct JournalDay {
  CalendarDate date;
  std::string stamp;
  uint64_t records = 0;  // the roster's record count when the day began
  std::map<uint64_t, RecordProgress> progress;
  bool pass_complete = false;
  // The lock files each run of the night took, by the run's token (the
  // latest of each name), so that a start that finds the run gone removes
  // those it left, even where its lock's own list never reached the disk.
  std::map<std::string, std::vector<HeldLockFile>> lock_files;
  // When the pass was complete, in seconds since the epoch; none in a
  // journal of a version that did not record it.
  std::optional<int64_t> completed_at;

  // The record whose day a stop left under way, if any.
  const RecordProgress* InFlight() const;
  // The last record handled: every record from the first through this one
  // was handled.
  uint64_t HandledThrough() const;
};

struct JournalRead {
  std::optional<JournalDay> day;  // none: no journal or no whole entry
  uint64_t valid_length = 0;      // the bytes up to the end of the last good entry
  // When not empty, names an entry before the last that is damaged or
  // contradicts the others. Nothing of such a journal is acted on.
  std::string damage;
};

// Reads journal bytes. A last entry that is torn (no line end, or a wrong
// checksum) is left out of `valid_length`.
JournalRead ParseJournal(std::string_view bytes);

// How much of a journal tells how long it can be: its first entry.
inline constexpr uint64_t kJournalHeadBytes = 4096;
// The longest journal that a night whose first entry is in `head` can
// write: the day's entry and, for each roster record, its entries (a
// shop's holds its statement twice over, in hex, and is far shorter than
// the allowance).
uint64_t LongestJournal(std::string_view head);

// Writes the journal of the run. A shop's entry and each read entry are
// written and on the disk before the change of a shared file that follows
// them (BeforeChange writes and syncs them then, together), so that after
// a power cut too the step can be decided. The entries that tell a step
// done and a record complete are written only once the files the steps
// changed are synced, in the pause after the record: a stop that loses
// them costs nothing, since those steps are decided from the files.
class Journal : public StepRecorder, public WriteAhead, public HeldLockLog {
 public:
  // `lock`: the run's lock, kept held before each entry is written.
  Journal(Files& files, RunLock* lock) : files_(files), lock_(lock) {}
  ~Journal() override = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Goes on with the journal as read, cutting off a torn last entry.
  void Continue(const JournalRead& read);
  // Replaces the journal with a new one for the day (synced).
  void StartDay(const CalendarDate& date, const std::string& stamp, uint64_t records);
  void Shop(const RecordedShop& shop);  // synced before the next change
  void Missing(uint64_t record, const std::string& handle);
  // When an entry telling a step done may be written: with the next
  // entries (the step's file is synced), or once the pause after the record
  // has synced it (WriteDoneEntries).
  enum class DoneEntry { kWithTheNext, kAfterThePause };
  // The step ("ledger", "mail" or "host") is done. An entry the run stops
  // before writing costs nothing: the next start decides the step from the
  // files.
  void StepDone(uint64_t record, const char* step, DoneEntry when);
  // The record is done: written after the pause, as its last steps are.
  void Complete(uint64_t record);
  // Writes the entries kept for after the pause (synced with the next
  // change's entries), so that between records the journal is as the run
  // left it.
  void WriteDoneEntries();
  // Records the pass as complete at `epoch_seconds`.
  void PassComplete(int64_t epoch_seconds);
  // The run with `token` goes on with the night: the lock files taken
  // after this are its own.
  void RunBegins(const std::string& token);
  // Written now, and synced with the entries before the next change, which
  // the lock guards.
  void LockTaken(const HeldLockFile& held) override;
  void Close();

  // Sets the record whose reads follow.
  void SetRecord(uint64_t record) { record_ = record; }
  void Record(const LedgerRead& read) override;
  void Record(const MailRead& read) override;
  void Record(const HostRead& read) override;
  void Record(const WrittenSpan& span) override;
  // Syncs the entries that are to be on the disk before a change.
  void BeforeChange() override;

  // The day as far as its entries are written, as the next start would read
  // it, with the last record's progress only: none before the day's entry.
  // Entries kept to go with the next ones are not yet in it.
  const std::optional<JournalDay>& Written() const { return written_; }

 private:
  // Adds `entry`, written and synced as its kind is (the table of entry
  // kinds): at once, or kept to be written with the next entry that is.
  void Append(const FieldsText& entry);
  // Writes the entries kept and adds them to Written().
  void WritePending();
  void KeepLastRecordOnly();

  Files& files_;
  RunLock* lock_;
  OpenFile file_;
  uint64_t end_ = 0;
  bool sync_due_ = false;  // an entry is to be synced before the next change
  std::string pending_;    // entries not yet written
  std::string done_;       // entries kept for after the pause
  uint64_t record_ = 0;
  std::optional<JournalDay> written_;
};

}  // namespace tallyrn
