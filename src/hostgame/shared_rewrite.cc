#include "hostgame/shared_rewrite.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "hostgame/locks.h"
#include "hostgame/sectors.h"
#include "platform/codec.h"
#include "platform/coding.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace tallyrn {
namespace {

// The temporary file: the offset (8 bytes) of the span written, the length
// of its new bytes and of the old bytes they replace (4 bytes each), all
// little-endian, then the new bytes and the old ones, a checked record (its
// CRC-32 after it): a log that a power cut kept from the disk in part is no
// log.
constexpr size_t kSpanHeader = 16;
// The longest span (its new and old bytes) logged in the run's journal; a
// longer one is logged in the temporary file.
constexpr size_t kJournalledSpanMost = 2048;
// The longest read a rewrite keeps in memory to be read again.
constexpr size_t kRememberedReadMost = 65536;

std::string SpanLogBytes(const WrittenSpan& span) {
  std::string bytes(kSpanHeader, '\0');
  auto* p = reinterpret_cast<uint8_t*>(bytes.data());
  PutU64(p, span.offset);
  PutU32(p + 8, static_cast<uint32_t>(span.now.size()));
  PutU32(p + 12, static_cast<uint32_t>(span.old.size()));
  return CheckedRecord(bytes + span.now + span.old);
}

// The log in `bytes`, if they hold one in this form. They need not: a
// program that rewrites the file through the same temporary file writes
// records there.
std::optional<WrittenSpan> ParseSpanLog(const std::string& bytes, size_t record_size) {
  if (bytes.size() < kSpanHeader + kRecordCheckBytes) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint64_t offset = GetU64(p);
  const uint32_t now = GetU32(p + 8);
  const uint32_t old = GetU32(p + 12);
  if (ReadCheckedRecord(bytes, kSpanHeader + uint64_t{now} + old).state != Framed::kWhole || now == 0 || old > now ||
      offset % record_size != 0 || now % record_size != 0 || old % record_size != 0) {
    return std::nullopt;
  }
  return WrittenSpan{offset, bytes.substr(kSpanHeader, now), bytes.substr(kSpanHeader + now, old)};
}

// Whether `current` (the file's bytes from the span's offset, as far as the
// span reaches or the file ends) is the span's write torn: each sector's
// share of it the new bytes, the old ones, or zeros (which no program
// writes over a record); not all of it new and not all old; the file no
// shorter than before the write. A sector that holds anything else was
// changed since, by another program, and the file is not this write torn.
bool TornWrite(const WrittenSpan& span, const std::string& current) {
  if (current.size() < span.old.size() || current == span.now || current == span.old) return false;
  const std::string_view now = span.now;
  const std::string_view old = span.old;
  for (uint64_t at = 0; at < current.size();) {
    const uint64_t end = SectorPieceEnd(span.offset, at, current.size());
    const std::string_view piece = std::string_view(current).substr(at, end - at);
    const bool is_old = end <= old.size() && piece == old.substr(at, end - at);
    if (piece != now.substr(at, end - at) && !is_old && !AllZero(piece)) return false;
    at = end;
  }
  return true;
}

}  // namespace

SharedRewrite::SharedRewrite(Context& ctx, const Target& target, const std::optional<NewFile>& create,
                             StepRecorder* recorder, const std::optional<WrittenSpan>& stopped)
    : ctx_(ctx),
      file_name_(target.file),
      temp_name_(target.temp),
      place_(target.place),
      recorder_(recorder),
      record_size_(target.record_size) {
  temp_lock_ = LockFile(ctx_, temp_name_);
  Files::LockedName temp_file = ctx_.files.MapUnderLock(temp_name_.str(), Op::kCreate, place_);
  temp_path_ = std::move(temp_file.path);
  temp_may_exist_ = temp_file.exists;
  file_lock_ = LockFile(ctx_, file_name_);
  const Files::LockedName file = ctx_.files.MapUnderLock(file_name_.str(), Op::kOpen, place_);
  if (create.has_value() && !file.exists) {
    CreateWhole(*create);
    file_ = ctx_.files.Open(file_name_.str(), true, place_);  // its new name is looked up afresh
  } else {
    file_ = ctx_.files.OpenAt(file_name_.str(), file.path, true, place_);
  }
  Begin(stopped);
}

SharedRewrite::SharedRewrite(Context& ctx, const Target& target, Held held, StepRecorder* recorder,
                             const std::optional<WrittenSpan>& stopped)
    : ctx_(ctx),
      file_name_(target.file),
      temp_name_(target.temp),
      place_(target.place),
      recorder_(recorder),
      temp_lock_(std::move(held.temp_lock)),
      file_lock_(std::move(held.file_lock)),
      file_(std::move(held.file)),
      record_size_(target.record_size) {
  Files::LockedName temp_file = ctx_.files.MapUnderLock(temp_name_.str(), Op::kCreate, place_);
  temp_path_ = std::move(temp_file.path);
  temp_may_exist_ = temp_file.exists;
  Begin(stopped);
  // A torn write put back changed what the caller read.
  if (!put_back_ && held.read.size() <= kRememberedReadMost) last_read_ = {held.read_offset, std::move(held.read)};
}

void SharedRewrite::Begin(const std::optional<WrittenSpan>& stopped) {
  const uint64_t size = UndoTornWrite(file_.size_at_open, stopped);
  length_ = size - size % record_size_;
  if (length_ != size) {
    WriteTemp("", true);
    ctx_.files.FailShort(kErrorShortRead, Op::kRead, place_, file_);
  }
}

std::optional<WrittenSpan> SharedRewrite::LoggedSpan(uint64_t size) {
  // Under the temporary file's lock, a log there was left by a rewrite of
  // ours that stopped; a program that rewrote the file since would have
  // replaced it. Something other than a file there holds no log: the
  // temporary file's creation deals with it.
  temp_may_exist_ = temp_may_exist_ && ctx_.files.RegularFileAt(temp_name_.str(), temp_path_, place_);
  if (!temp_may_exist_) return std::nullopt;
  OpenFile temp = ctx_.files.OpenAt(temp_name_.str(), temp_path_, false, place_);
  // Other programs leave whole records there, and no log is as long as
  // whole records, so those are not read. Nor is anything longer than a
  // log of this file can be: its new bytes reach at most one record past
  // the file, and its old ones not past it.
  std::string bytes;
  const uint64_t longest_log = kSpanHeader + 2 * (size + record_size_) + kRecordCheckBytes;
  if (temp.size_at_open >= kSpanHeader + kRecordCheckBytes && temp.size_at_open <= longest_log &&
      (temp.size_at_open - kSpanHeader - kRecordCheckBytes) % record_size_ == 0) {
    bytes.resize(temp.size_at_open);
    ctx_.files.ReadExact(temp, 0, bytes.data(), bytes.size(), place_);
  }
  ctx_.files.Close(temp, place_);
  return ParseSpanLog(bytes, record_size_);
}

uint64_t SharedRewrite::UndoTornWrite(uint64_t size, const std::optional<WrittenSpan>& stopped) {
  // The journal's log, when the stopped rewrite told one, is on the disk;
  // the temporary file's need not be.
  const std::optional<WrittenSpan> span = stopped.has_value() ? stopped : LoggedSpan(size);
  if (!span.has_value() || span->offset > size) return size;
  // Records past the span were not written; past a span that appends,
  // they are another program's, and the file is left as it is.
  const bool appends = span->now.size() > span->old.size();
  if (appends && size - span->offset > span->now.size()) return size;
  std::string current(std::min<uint64_t>(size - span->offset, span->now.size()), '\0');
  ctx_.files.ReadExact(file_, span->offset, current.data(), current.size(), place_);
  // The file is put back only when it shows that write torn and nothing
  // else, so that no other program's change is written over.
  if (!TornWrite(*span, current)) return size;
  ctx_.files.WriteExact(file_, span->offset, span->old.data(), span->old.size(), place_);
  put_back_ = true;
  const uint64_t before = span->offset + span->old.size();
  if (appends && size > before) ctx_.files.Truncate(file_, before, place_);
  ctx_.files.Sync(file_, place_);
  return appends ? before : size;
}

std::string SharedRewrite::ReadBytes(size_t offset, size_t n) {
  // Under the locks the file changes by our hand only: bytes read once are
  // read from memory the next time.
  if (offset >= last_read_.offset && offset + n <= last_read_.offset + last_read_.bytes.size()) {
    return last_read_.bytes.substr(offset - last_read_.offset, n);
  }
  std::string bytes(n, '\0');
  ctx_.files.ReadExact(file_, offset, bytes.data(), n, place_);
  if (n <= kRememberedReadMost) last_read_ = {offset, bytes};
  return bytes;
}

std::string SharedRewrite::ReadRecords(size_t first, size_t n) {
  const size_t from = first * record_size_;
  std::string bytes = ReadBytes(from, n * record_size_);
  for (auto it = changes_.lower_bound(from); it != changes_.end() && it->first < from + bytes.size(); ++it) {
    bytes.replace(it->first - from, it->second.size(), it->second);
  }
  return bytes;
}

void SharedRewrite::Replace(size_t offset, std::string_view bytes) { changes_[offset] = std::string(bytes); }

void SharedRewrite::Append(std::string_view bytes) { appended_ += bytes; }

void SharedRewrite::CreateWhole(const NewFile& create) {
  // The new file is a change of its own, ahead of the entry of the write
  // that follows it.
  BeforeSharedChange(ctx_);
  WriteTemp(create.image, true);
  // A program that does not take the lock may have created the file since
  // the test: then that one is the file. The temporary name goes before the
  // new one is synced, so that no power cut leaves the two naming one file
  // (another program rewriting through the temporary file would empty the
  // new one); the new name is synced, since a resumed night decides the
  // entries written to the file by its contents.
  // The temporary file is closed first, and opened again under its name.
  switch (ctx_.files.PlaceExclusive(temp_, create.name, place_)) {
    case Placing::kTaken:
      return;
    case Placing::kNoOneStep:
      if (!RenameIntoFreeName(create.name)) return;
      break;
    case Placing::kPlaced:
      EraseTemp();
      break;
  }
  ctx_.files.SyncDirectoryOf(create.name, place_);
}

bool SharedRewrite::RenameIntoFreeName(const char* name) {
  // A share without hard links or exclusive renames (smbnetfs): the name is
  // looked at afresh and the whole file renamed onto it at once. No program
  // that keeps to the lock files creates the file now, since its lock is
  // ours; one that ignores them and creates it in the instant between the
  // look and the rename has its file replaced by ours. That is the price of
  // never showing the file empty or part written, which an exclusive create
  // of the name followed by its writing would do, and leave so after a
  // power cut.
  const std::string path = ctx_.files.Map(name, Op::kCreate, place_);
  if (ctx_.files.AnythingAt(name, path, place_)) return false;
  if (int rc = ctx_.files.RenamePatiently(temp_.path, path); rc < 0) {
    ctx_.files.Stop({.op = Op::kCreate, .place = place_, .name = name, .path = path, .err = -rc,
                     .direction = Direction::kWrite});
  }
  return true;
}

void SharedRewrite::WriteTemp(const std::string& bytes, bool sync) {
  // A leftover from a run that stopped goes first; the lock on the
  // temporary file is ours, so nobody else is writing it.
  if (temp_may_exist_) EraseTemp();
  temp_may_exist_ = true;
  ExclusiveCreate created = ctx_.files.CreateExclusiveAt(temp_name_.str(), temp_path_, place_);
  temp_ = std::move(created.file);
  if (created.taken) {
    // A name still taken after the removal can only be something that is
    // not a file, a directory say.
    ctx_.files.FailNotRegular(Op::kCreate, place_, temp_name_.str(), temp_.path);
  }
  ctx_.files.WriteExact(temp_, 0, bytes.data(), bytes.size(), place_);
  if (sync) ctx_.files.Sync(temp_, place_);
}

void SharedRewrite::Commit(const std::string& image) {
  const std::string now = Current();
  for (size_t at = 0; at + record_size_ <= length_; at += record_size_) {
    if (image.compare(at, record_size_, now, at, record_size_) != 0) {
      Replace(at, std::string_view(image).substr(at, record_size_));
    }
  }
  if (image.size() > length_) Append(std::string_view(image).substr(length_));
  Commit();
}

void SharedRewrite::Prepare() {
  if (planned_.has_value()) return;
  // Only the bytes that change are written, in one write of the span from
  // the first change to the last, so the file is as it was or as it is to
  // be at every moment the run can stop, and a day costs the same whatever
  // the file's size. The temporary file holds that span with its offset.
  size_t from = appended_.empty() ? SIZE_MAX : length_;
  size_t to = length_ + appended_.size();
  if (appended_.empty()) to = 0;
  for (const auto& [offset, bytes] : changes_) {
    from = std::min(from, offset);
    to = std::max(to, offset + bytes.size());
  }
  WrittenSpan log;
  if (from < to) {
    log.offset = from;
    log.old = ReadBytes(from, std::min(to, length_) - from);
    log.now = log.old;
    for (const auto& [offset, bytes] : changes_) log.now.replace(offset - from, bytes.size(), bytes);
    log.now += appended_;
  }
  // A short span's log goes into the journal, synced with the step's
  // entries just before the write; the temporary file then need not be
  // synced too.
  const bool journalled = recorder_ != nullptr && log.now.size() + log.old.size() <= kJournalledSpanMost;
  if (journalled && !log.now.empty()) recorder_->Record(log);
  WriteTemp(log.now.empty() ? std::string() : SpanLogBytes(log), !log.now.empty() && !journalled);
  planned_ = std::move(log);
}

void SharedRewrite::Write() {
  Prepare();
  BeforeSharedChange(ctx_);
  const WrittenSpan& span = *planned_;
  if (span.now.empty()) return;
  PutBackIfFailed(ctx_.files.TryWriteExact(file_, span.offset, span.now.data(), span.now.size(), place_));
}

void SharedRewrite::Finish() {
  if (!planned_->now.empty()) PutBackIfFailed(ctx_.files.TrySync(file_, place_));
  ctx_.files.Close(file_, place_);
  ctx_.files.Close(temp_, place_);
  file_lock_.Release();
  temp_lock_.Release();
  EraseTemp();
}

void SharedRewrite::Commit() {
  Write();
  Finish();
}

void SharedRewrite::PutBackIfFailed(const FileResult<>& result) {
  if (result.ok()) return;
  // No part of the span stays behind a write or sync that failed.
  const WrittenSpan& span = *planned_;
  ctx_.files.UndoFailedWrite(file_, span.offset, span.old, length_, true);
  ctx_.files.Stop(result.failure());
}

void SharedRewrite::EraseTemp() {
  ctx_.files.ErasePathIfPresent(temp_name_.str(), temp_path_, Place::kTempRemove);
  temp_may_exist_ = false;
}

void SharedRewrite::Abandon() {
  ctx_.files.Close(file_, place_);
  file_lock_.Release();
  // A temporary file a stopped run left goes too: its lock is still ours.
  EraseTemp();
  temp_lock_.Release();
}

}  // namespace tallyrn
