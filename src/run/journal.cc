#include "run/journal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/coding.h"

namespace tallyrn {
namespace {

constexpr Place kPlace = Place::kJournal;

// ---- Writing entries ------------------------------------------------------

class Entry {
 public:
  explicit Entry(const char* name) : text_(name) {}
  Entry& Number(const char* key, int64_t value) { return Field(key, std::to_string(value)); }
  Entry& Bytes(const char* key, std::string_view value) { return Field(key, HexOf(value)); }
  Entry& Field(const char* key, const std::string& value) {
    text_ += std::string(" ") + key + "=" + value;
    return *this;
  }
  std::string Line() const {
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x ", static_cast<unsigned>(Crc32(text_)));
    return crc + text_ + "\n";
  }

 private:
  std::string text_;
};

// ---- Reading entries ------------------------------------------------------

struct Fields {
  std::string name;
  std::map<std::string, std::string, std::less<>> values;
};

// An entry's fields, or nothing when its checksum or form is wrong.
std::optional<Fields> ParseLine(std::string_view line) {
  if (line.size() < 10 || line[8] != ' ') return std::nullopt;
  uint32_t crc = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + 8, crc, 16);
  if (ec != std::errc() || end != line.data() + 8) return std::nullopt;
  const std::string_view text = line.substr(9);
  if (Crc32(text) != crc) return std::nullopt;
  Fields fields;
  size_t start = 0;
  for (;;) {
    size_t blank = text.find(' ', start);
    std::string_view word = text.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
    if (fields.name.empty()) {
      fields.name = std::string(word);
    } else {
      size_t eq = word.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      fields.values.emplace(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
    }
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  return fields;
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
    else return "an entry of an unknown kind \"" + f.name + "\"";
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
    const std::string& date = Text(f, "date");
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

  const std::string& Text(const Fields& f, const char* key) {
    static const std::string kNone;
    auto it = f.values.find(key);
    if (it == f.values.end()) {
      error_ = std::string("no ") + key + " in a " + f.name + " entry";
      return kNone;
    }
    return it->second;
  }
  int64_t Wide(const Fields& f, const char* key) {
    const std::string& text = Text(f, key);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error_.empty() && (ec != std::errc() || end != text.data() + text.size())) {
      error_ = std::string("a bad ") + key + " in a " + f.name + " entry";
    }
    return value;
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

// Whether the run syncs an entry of kind `name` before it writes the next
// one, of kind `next` (none: not readable). A shop's entry is synced with
// the read entries that follow it: a ledger's read with the span of its
// rewrite; a host file's read and span with the mail's read that follows
// them, which is synced before the mail changes. `span_of` is the kind of
// the read entry a span follows ("": not known).
bool SyncedBetween(const std::string& name, const std::optional<std::string>& next, const std::string& span_of) {
  if (name == "ledger") return next.has_value() && *next != "span" && *next != "lock";
  if (name == "host") return next.has_value() && *next != "span" && *next != "lock" && *next != "mail";
  if (name == "span") return span_of == "ledger" || (next.has_value() && *next != "mail");
  return name == "day" || name == "mail" || name == "pass_complete";
}

// Whether a sync is proved to have finished after byte `from`: an entry the
// run syncs before the next, and anything at all written after it (which
// the run writes only once that sync has returned).
bool SyncedAfter(std::string_view bytes, size_t from) {
  std::optional<std::string> last;
  std::string span_of;
  for (size_t start = from; start < bytes.size();) {
    const size_t end = bytes.find('\n', start);
    const std::optional<Fields> fields =
        end == std::string_view::npos ? std::nullopt : ParseLine(bytes.substr(start, end - start));
    const std::optional<std::string> name = fields.has_value() ? std::optional(fields->name) : std::nullopt;
    if (last.has_value() && SyncedBetween(*last, name, span_of)) return true;
    if (end == std::string_view::npos) return false;
    if (last == "ledger" || last == "host") span_of = *last;
    last = name;
    start = end + 1;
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
    const size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) break;  // torn: no line end
    std::optional<Fields> fields = ParseLine(bytes.substr(start, end - start));
    std::string why = fields.has_value() ? builder.Add(*fields) : "its checksum or form is wrong";
    if (!why.empty()) {
      // An entry that a power cut kept from the disk, in part or whole,
      // while later ones arrived: what was written ends there, as long as
      // no sync is proved to have finished after it (a sync puts every
      // entry before it on the disk). Nothing after it was acted on.
      if (!fields.has_value() && !SyncedAfter(bytes, end + 1)) break;
      read.damage = "entry " + std::to_string(number) + " (at byte " + std::to_string(start) + "): " + why;
      return read;
    }
    start = end + 1;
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
  Append(Entry("day").Field("date", DateText(date)).Field("stamp", stamp).Number("records", records).Line(), Sync::kNow);
  // A new file's name is synced too: the stamp that follows needs it.
  files_.SyncDirectoryOf(kJournalName, kPlace);
}

void Journal::Shop(const RecordedShop& shop) {
  Append(Entry("shop")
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
             .Bytes("roster", shop.roster_record)
             .Line(),
         Sync::kBeforeTheNextChange);
  // The entry is written now and synced with the entry after it, so that a
  // stop before the day's first change still leaves the day's draws for the
  // next start to finish it with.
  WritePending();
}

void Journal::KeepLastRecordOnly() {
  // A start decides what to do from the last record's progress alone, so
  // the earlier records' progress need not be kept.
  if (written_.has_value() && written_->progress.size() > 1) {
    written_->progress.erase(written_->progress.begin(), std::prev(written_->progress.end()));
  }
}

void Journal::Missing(uint64_t record, const std::string& handle) {
  Append(Entry("missing").Number("record", record).Bytes("handle", handle).Line(), Sync::kNotNeeded);
  WritePending();
}

void Journal::StepDone(uint64_t record, const char* step, DoneEntry when) {
  const std::string entry = Entry((std::string(step) + "_done").c_str()).Number("record", record).Line();
  if (when == DoneEntry::kAfterThePause) {
    done_ += entry;
  } else {
    Append(entry, Sync::kNotNeeded);
  }
}

void Journal::Complete(uint64_t record) { done_ += Entry("complete").Number("record", record).Line(); }

void Journal::WriteDoneEntries() {
  pending_ += std::exchange(done_, {});
  WritePending();
}

void Journal::PassComplete(int64_t epoch_seconds) {
  Append(Entry("pass_complete").Number("at", epoch_seconds).Line(), Sync::kNow);
}

void Journal::RunBegins(const std::string& token) {
  Append(Entry("run").Bytes("token", token).Line(), Sync::kNotNeeded);
}

void Journal::LockTaken(const HeldLockFile& held) {
  Append(Entry("lock")
             .Bytes("name", held.name)
             .Number("inode", static_cast<int64_t>(held.inode))
             .Number("modified", held.modified_ns)
             .Line(),
         Sync::kBeforeTheNextChange);
  // Written at once, so that a run killed under the lock leaves it named.
  WritePending();
}

void Journal::Close() {
  WritePending();
  if (file_.fd >= 0) files_.Close(file_, kPlace);
}

void Journal::Read(const LedgerRead& read) {
  Append(Entry("ledger").Number("record", record_).Number("amount", read.amount).Number("found", read.found).Line(),
         Sync::kBeforeTheNextChange);
}

void Journal::Read(const MailRead& read) {
  Append(Entry("mail").Number("record", record_).Number("size", static_cast<int64_t>(read.size))
             .Number("offset", static_cast<int64_t>(read.offset)).Line(),
         Sync::kBeforeTheNextChange);
}

void Journal::Read(const HostRead& read) {
  Append(Entry("host").Number("record", record_).Number("gold", read.gold).Number("bank", read.bank)
             .Number("found", read.found).Line(),
         Sync::kBeforeTheNextChange);
}

void Journal::BeforeChange() {
  if (!sync_due_) return;
  WritePending();
  files_.Sync(file_, kPlace);
  sync_due_ = false;
}

void Journal::Read(const WrittenSpan& span) {
  Append(Entry("span").Number("record", record_).Number("offset", static_cast<int64_t>(span.offset))
             .Bytes("now", span.now).Bytes("old", span.old).Line(),
         Sync::kBeforeTheNextChange);
}

void Journal::Append(const std::string& entry, Sync sync) {
  pending_ += entry;
  if (sync != Sync::kNotNeeded) sync_due_ = true;
  if (sync == Sync::kNow) BeforeChange();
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
    const size_t end = pending_.find('\n', start);
    DayBuilder(written_).Add(*ParseLine(std::string_view(pending_).substr(start, end - start)));
    start = end + 1;
  }
  KeepLastRecordOnly();
  pending_.clear();
}

}  // namespace tallyrn
