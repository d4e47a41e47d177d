#include "run/journal.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/coding.h"

namespace tallyrn {
namespace {

constexpr Place kPlace = Place::kJournal;

// ---- The kinds of entry -------------------------------------------------

// When the run syncs an entry.
enum class Sync {
  kNow,                  // written and synced at once
  kWithTheNext,          // written at once, synced with the entries after it before the next change
  kBeforeTheNextChange,  // kept to be written, and synced, before the next change
  kNotNeeded,            // kept to be written with the next entries
};

// Each kind of entry and when the run syncs it: the writer syncs each
// entry as its kind says, and the reader tells by the same rows whether a
// sync is proved to have finished between two entries (see SyncedAfter).
struct EntryKind {
  std::string_view name;
  Sync sync;
  // For kBeforeTheNextChange: the kinds that the run may write after it
  // before that sync (none: it is synced before anything follows it).
  std::array<std::string_view, 3> unsynced_next = {};
  // A span: the kind of the read entry it follows, whose rewrite it logs.
  std::string_view of = {};
};

// A shop's entry is synced with the read entries that follow it; a ledger's
// read with the span of its rewrite; a host file's read and span with the
// mail's read that follows them, which is synced before the mail changes.
// A lock file is named at once, and synced with the entries of the change
// it guards.
constexpr std::array<EntryKind, 15> kEntryKinds = {{
    {"day", Sync::kNow},
    {"shop", Sync::kWithTheNext},
    {"missing", Sync::kNotNeeded},
    {"ledger", Sync::kBeforeTheNextChange, {"span", "lock"}},
    {"mail", Sync::kBeforeTheNextChange},
    {"host", Sync::kBeforeTheNextChange, {"span", "lock", "mail"}},
    {"span", Sync::kBeforeTheNextChange, {}, "ledger"},
    {"span", Sync::kBeforeTheNextChange, {"mail"}, "host"},
    {"ledger_done", Sync::kNotNeeded},
    {"mail_done", Sync::kNotNeeded},
    {"host_done", Sync::kNotNeeded},
    {"complete", Sync::kNotNeeded},
    {"pass_complete", Sync::kNow},
    {"run", Sync::kNotNeeded},
    {"lock", Sync::kWithTheNext},
}};

// How the run syncs an entry of kind `name`; one of a kind not in the
// table, at once.
Sync SyncOf(std::string_view name) {
  for (const EntryKind& kind : kEntryKinds) {
    if (kind.name == name) return kind.sync;
  }
  return Sync::kNow;
}

// Whether a read entry of kind `name` is followed by the span of its rewrite.
bool HasSpan(std::string_view name) {
  return std::any_of(kEntryKinds.begin(), kEntryKinds.end(), [&](const EntryKind& k) { return k.of == name; });
}

// Whether the run syncs an entry of `kind` before it writes the next one, of
// kind `next` (none: not readable).
bool SyncedBefore(const EntryKind& kind, const std::optional<std::string_view>& next) {
  if (kind.sync == Sync::kNow) return true;
  if (kind.sync != Sync::kBeforeTheNextChange) return false;
  if (kind.unsynced_next[0].empty()) return true;
  return next.has_value() &&
         std::find(kind.unsynced_next.begin(), kind.unsynced_next.end(), *next) == kind.unsynced_next.end();
}

// Whether the run syncs an entry of kind `name` before it writes the next
// one, of kind `next`, by every row of the kind; for a span, those of the
// read entry it follows, `span_of` ("": not known, so by all of them).
bool SyncedBetween(std::string_view name, const std::optional<std::string_view>& next, std::string_view span_of) {
  bool any = false;
  for (const EntryKind& kind : kEntryKinds) {
    if (kind.name != name || (!span_of.empty() && !kind.of.empty() && kind.of != span_of)) continue;
    if (!SyncedBefore(kind, next)) return false;
    any = true;
  }
  return any;
}

// ---- Entries --------------------------------------------------------------

// The entry whose line begins at `start`: `torn` when no line end follows;
// its fields none when its checksum or form is wrong.
struct EntryRead {
  bool torn = false;
  std::optional<Fields> fields;
  size_t next = 0;  // where the next entry begins
};

EntryRead ReadEntry(std::string_view bytes, size_t start) {
  const CheckedLineRead line = ReadCheckedLine(bytes, start);
  return {line.state == Framed::kTorn, line.state == Framed::kWhole ? ReadFields(line.text) : std::nullopt,
          line.next};
}

// Reads the fields of one entry into the day, or says why it cannot.
class DayBuilder {
 public:
  // Builds into `day`, which may hold a day already.
  explicit DayBuilder(std::optional<JournalDay>& day) : day_(day) {}

  std::string Add(const Fields& f) {
    error_.clear();
    if (f.name == "day") return StartDay(f);
    if (!day_.has_value()) return "an entry before the day's";
    if (day_->pass_complete) return "an entry after the pass was complete";
    if (f.name == "pass_complete") {
      day_->pass_complete = true;
      // Journals of earlier versions tell no time.
      if (f.values.contains("at")) day_->completed_at = Wide(f, "at");
      return error_;
    }
    if (f.name == "run") {
      run_token_ = Bytes(f, "token");
      return error_;
    }
    if (f.name == "lock") return AddLockFile(f);
    const uint64_t record = Unsigned(f, "record");
    if (!error_.empty()) return error_;
    if (f.name == "shop" || f.name == "missing") return StartRecord(f, record);
    RecordProgress* p = Existing(record);
    if (p == nullptr) return "a step of record " + std::to_string(record) + " before its shop";
    if (f.name == "ledger") p->ledger = LedgerRead{Signed(f, "amount"), Unsigned(f, "found") != 0};
    else if (f.name == "mail") p->mail = MailRead{Unsigned(f, "size"), Unsigned(f, "offset")};
    else if (f.name == "host") p->host = HostRead{Signed(f, "gold"), Signed(f, "bank"), Unsigned(f, "found") != 0};
    else if (f.name == "span") return AddSpan(f, *p);
    else if (f.name == "ledger_done") p->ledger_done = true;
    else if (f.name == "mail_done") p->mail_done = true;
    else if (f.name == "host_done") p->host_done = true;
    else if (f.name == "complete") p->complete = true;
    else return "an entry of an unknown kind \"" + std::string(f.name) + "\"";
    return error_;
  }

 private:
  // The latest lock file of its name that the run of the last "run" entry took.
  std::string AddLockFile(const Fields& f) {
    const HeldLockFile held{Bytes(f, "name"), Unsigned(f, "inode"), Wide(f, "modified")};
    if (!error_.empty()) return error_;
    std::vector<HeldLockFile>& taken = day_->lock_files[run_token_];
    auto same = std::find_if(taken.begin(), taken.end(), [&](const HeldLockFile& h) { return h.name == held.name; });
    if (same != taken.end()) *same = held;
    else taken.push_back(held);
    return "";
  }

  // A rewrite's span belongs to the step whose read entry it follows.
  std::string AddSpan(const Fields& f, RecordProgress& p) {
    const WrittenSpan span{Unsigned(f, "offset"), Bytes(f, "now"), Bytes(f, "old")};
    if (p.host.has_value() && !p.host_done) p.host_span = span;
    else if (p.ledger.has_value() && !p.ledger_done && !p.mail.has_value()) p.ledger_span = span;
    else return "a span of record " + std::to_string(p.record) + " outside a rewrite";
    return error_;
  }

  std::string StartDay(const Fields& f) {
    if (day_.has_value()) return "a second day's entry";
    JournalDay day;
    const std::string date(Text(f, "date"));
    if (date.size() != 10 || std::sscanf(date.c_str(), "%4d-%2d-%2d", &day.date.year, &day.date.month, &day.date.day) != 3) {
      return "a day entry without a date";
    }
    day.stamp = Text(f, "stamp");
    day.records = Unsigned(f, "records");
    day_ = std::move(day);
    return error_;
  }

  std::string StartRecord(const Fields& f, uint64_t record) {
    if (!day_->progress.empty() && record <= day_->progress.rbegin()->first) {
      return "record " + std::to_string(record) + " out of order";
    }
    if (const RecordProgress* last = day_->InFlight()) {
      return "record " + std::to_string(record) + " begun while record " + std::to_string(last->record) +
             " was under way";
    }
    RecordProgress p;
    p.record = record;
    p.handle = Bytes(f, "handle");
    if (f.name == "missing") {
      p.missing = true;
    } else {
      RecordedShop shop;
      shop.record = record;
      shop.handle = p.handle;
      shop.user_name = Bytes(f, "user");
      shop.day_count = static_cast<uint16_t>(Unsigned(f, "daycount"));
      shop.host_index = static_cast<uint32_t>(Unsigned(f, "host"));
      shop.tally.Earned = Signed(f, "earned");
      shop.tally.Costs = Signed(f, "costs");
      shop.tally.Debt = Signed(f, "debt");
      shop.tally.EarnedShown = Signed(f, "earned_shown");
      shop.tally.CostsShown = Signed(f, "costs_shown");
      shop.tally.OldBank = Signed(f, "old_bank");
      shop.tally.OldGold = Signed(f, "old_gold");
      shop.gold_change = Wide(f, "gold_change");
      shop.bank_change = Wide(f, "bank_change");
      shop.gold_after = Signed(f, "gold_after");
      shop.bank_after = Signed(f, "bank_after");
      shop.statement = Bytes(f, "statement");
      shop.roster_record = Bytes(f, "roster");
      p.shop = std::move(shop);
    }
    day_->progress.emplace(record, std::move(p));
    return error_;
  }

  RecordProgress* Existing(uint64_t record) {
    auto it = day_->progress.find(record);
    return it == day_->progress.end() || it->second.missing ? nullptr : &it->second;
  }

  std::string_view Text(const Fields& f, const char* key) {
    const std::optional<std::string_view> text = f.Value(key);
    if (!text.has_value()) error_ = std::string("no ") + key + " in a " + std::string(f.name) + " entry";
    return text.value_or(std::string_view());
  }
  int64_t Wide(const Fields& f, const char* key) {
    const std::optional<int64_t> value = SignedOf(Text(f, key));
    if (!value.has_value() && error_.empty()) {
      error_ = std::string("a bad ") + key + " in a " + std::string(f.name) + " entry";
    }
    return value.value_or(0);
  }
  int32_t Signed(const Fields& f, const char* key) {
    int64_t v = Wide(f, key);
    if (error_.empty() && (v < INT32_MIN || v > INT32_MAX)) error_ = std::string("a bad ") + key;
    return static_cast<int32_t>(v);
  }
  uint64_t Unsigned(const Fields& f, const char* key) {
    int64_t v = Wide(f, key);
    if (error_.empty() && v < 0) error_ = std::string("a bad ") + key;
    return static_cast<uint64_t>(v);
  }
  std::string Bytes(const Fields& f, const char* key) {
    std::optional<std::string> bytes = FromHex(Text(f, key));
    if (!bytes.has_value() && error_.empty()) error_ = std::string("a bad ") + key;
    return bytes.value_or(std::string());
  }

  std::optional<JournalDay>& day_;
  std::string error_;
  std::string run_token_;  // of the run whose entries follow
};

// Whether a sync is proved to have finished after byte `from`: an entry the
// run syncs before the next, and anything at all written after it (which
// the run writes only once that sync has returned).
bool SyncedAfter(std::string_view bytes, size_t from) {
  std::optional<std::string_view> last;
  std::string_view span_of;
  for (size_t start = from; start < bytes.size();) {
    const EntryRead entry = ReadEntry(bytes, start);
    const std::optional<std::string_view> name =
        entry.fields.has_value() ? std::optional(entry.fields->name) : std::nullopt;
    if (last.has_value() && SyncedBetween(*last, name, span_of)) return true;
    if (entry.torn) return false;
    if (last.has_value() && HasSpan(*last)) span_of = *last;
    last = name;
    start = entry.next;
  }
  return false;
}

}  // namespace

const RecordProgress* JournalDay::InFlight() const {
  if (progress.empty() || progress.rbegin()->second.Finished()) return nullptr;
  return &progress.rbegin()->second;
}

uint64_t JournalDay::HandledThrough() const {
  if (progress.empty()) return 0;
  const RecordProgress& last = progress.rbegin()->second;
  return last.Finished() ? last.record : last.record - 1;
}

JournalRead ParseJournal(std::string_view bytes) {
  JournalRead read;
  std::optional<JournalDay> day;
  DayBuilder builder(day);
  size_t start = 0;
  for (int number = 1; start < bytes.size(); ++number) {
    const EntryRead entry = ReadEntry(bytes, start);
    if (entry.torn) break;  // no line end
    std::string why = entry.fields.has_value() ? builder.Add(*entry.fields) : "its checksum or form is wrong";
    if (!why.empty()) {
      // An entry that a power cut kept from the disk, in part or whole,
      // while later ones arrived: what was written ends there, as long as
      // no sync is proved to have finished after it (a sync puts every
      // entry before it on the disk). Nothing after it was acted on.
      if (!entry.fields.has_value() && !SyncedAfter(bytes, entry.next)) break;
      read.damage = "entry " + std::to_string(number) + " (at byte " + std::to_string(start) + "): " + why;
      return read;
    }
    start = entry.next;
    read.valid_length = start;
  }
  read.day = std::move(day);
  return read;
}

uint64_t LongestJournal(std::string_view head) {
  constexpr uint64_t kBytesPerRecord = 16384;
  const size_t end = head.find('\n');
  const JournalRead first = ParseJournal(head.substr(0, end == std::string_view::npos ? 0 : end + 1));
  const uint64_t records = first.day.has_value() ? first.day->records : 0;
  return kJournalHeadBytes + kBytesPerRecord * std::min<uint64_t>(records, UINT32_MAX);
}

void Journal::Continue(const JournalRead& read) {
  file_ = files_.OpenOrCreate(kJournalName, kPlace);
  end_ = read.valid_length;
  written_ = read.day;
  KeepLastRecordOnly();
  if (files_.Size(file_, kPlace) != end_) files_.Truncate(file_, end_, kPlace);
}

void Journal::StartDay(const CalendarDate& date, const std::string& stamp, uint64_t records) {
  if (file_.fd >= 0) files_.Close(file_, kPlace);
  file_ = files_.Create(kJournalName, kPlace);
  end_ = 0;
  written_.reset();
  Append(FieldsText("day").Text("date", DateText(date)).Text("stamp", stamp).Number("records", records));
  // A new file's name is synced too: the stamp that follows needs it.
  files_.SyncDirectoryOf(file_, kPlace);
}

void Journal::Shop(const RecordedShop& shop) {
  // The entry is written now and synced with the entry after it, so that a
  // stop before the day's first change still leaves the day's draws for the
  // next start to finish it with.
  Append(FieldsText("shop")
             .Number("record", shop.record)
             .Bytes("handle", shop.handle)
             .Bytes("user", shop.user_name)
             .Number("daycount", shop.day_count)
             .Number("host", shop.host_index)
             .Number("earned", shop.tally.Earned)
             .Number("costs", shop.tally.Costs)
             .Number("debt", shop.tally.Debt)
             .Number("earned_shown", shop.tally.EarnedShown)
             .Number("costs_shown", shop.tally.CostsShown)
             .Number("old_bank", shop.tally.OldBank)
             .Number("old_gold", shop.tally.OldGold)
             .Number("gold_change", shop.gold_change)
             .Number("bank_change", shop.bank_change)
             .Number("gold_after", shop.gold_after)
             .Number("bank_after", shop.bank_after)
             .Bytes("statement", shop.statement)
             .Bytes("roster", shop.roster_record));
}

void Journal::KeepLastRecordOnly() {
  // A start decides what to do from the last record's progress alone, so
  // the earlier records' progress need not be kept.
  if (written_.has_value() && written_->progress.size() > 1) {
    written_->progress.erase(written_->progress.begin(), std::prev(written_->progress.end()));
  }
}

void Journal::Missing(uint64_t record, const std::string& handle) {
  Append(FieldsText("missing").Number("record", record).Bytes("handle", handle));
  WritePending();
}

void Journal::StepDone(uint64_t record, const char* step, DoneEntry when) {
  const FieldsText entry = FieldsText(std::string(step) + "_done").Number("record", record);
  if (when == DoneEntry::kAfterThePause) {
    done_ += CheckedLine(entry.str());
  } else {
    Append(entry);
  }
}

void Journal::Complete(uint64_t record) { done_ += CheckedLine(FieldsText("complete").Number("record", record).str()); }

void Journal::WriteDoneEntries() {
  pending_ += std::exchange(done_, {});
  WritePending();
}

void Journal::PassComplete(int64_t epoch_seconds) { Append(FieldsText("pass_complete").Number("at", epoch_seconds)); }

void Journal::RunBegins(const std::string& token) { Append(FieldsText("run").Bytes("token", token)); }

void Journal::LockTaken(const HeldLockFile& held) {
  // Written at once, so that a run killed under the lock leaves it named.
  Append(FieldsText("lock")
             .Bytes("name", held.name)
             .Number("inode", static_cast<int64_t>(held.inode))
             .Number("modified", held.modified_ns));
}

void Journal::Close() {
  WritePending();
  if (file_.fd >= 0) files_.Close(file_, kPlace);
}

void Journal::Record(const LedgerRead& read) {
  Append(FieldsText("ledger").Number("record", record_).Number("amount", read.amount).Number("found", read.found));
}

void Journal::Record(const MailRead& read) {
  Append(FieldsText("mail")
             .Number("record", record_)
             .Number("size", static_cast<int64_t>(read.size))
             .Number("offset", static_cast<int64_t>(read.offset)));
}

void Journal::Record(const HostRead& read) {
  Append(FieldsText("host")
             .Number("record", record_)
             .Number("gold", read.gold)
             .Number("bank", read.bank)
             .Number("found", read.found));
}

void Journal::BeforeChange() {
  if (!sync_due_) return;
  WritePending();
  files_.Sync(file_, kPlace);
  sync_due_ = false;
}

void Journal::Record(const WrittenSpan& span) {
  Append(FieldsText("span")
             .Number("record", record_)
             .Number("offset", static_cast<int64_t>(span.offset))
             .Bytes("now", span.now)
             .Bytes("old", span.old));
}

void Journal::Append(const FieldsText& entry) {
  pending_ += CheckedLine(entry.str());
  const Sync sync = SyncOf(entry.name());
  if (sync != Sync::kNotNeeded) sync_due_ = true;
  if (sync == Sync::kNow) BeforeChange();
  if (sync == Sync::kWithTheNext) WritePending();
}

void Journal::WritePending() {
  if (pending_.empty()) return;
  // Every change of the night follows an entry: a run whose lock another
  // run has taken stops before it writes one.
  if (lock_ != nullptr) lock_->KeepHeld();
  files_.WriteExact(file_, end_, pending_.data(), pending_.size(), kPlace);
  end_ += pending_.size();
  // The entries are now in the file. Written() parses them as the next start
  // would, by the journal's own rule; a sync that fails after this leaves
  // them written all the same.
  for (size_t start = 0; start < pending_.size();) {
    const EntryRead entry = ReadEntry(pending_, start);
    DayBuilder(written_).Add(*entry.fields);
    start = entry.next;
  }
  KeepLastRecordOnly();
  pending_.clear();
}

}  // namespace tallyrn
