#include "hostgame/shared_rewrite.h"

#include <algorithm>
#include <cstdint>

#include "hostgame/locks.h"
#include "platform/coding.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "platform/file_system.h"
#include "screen/text.h"

namespace tallyrn {
namespace {

// The temporary file: the offset (8 bytes) and length (4 bytes) of the
// span written, little-endian, then its bytes.
constexpr size_t kSpanHeader = 12;

}  // namespace

SharedRewrite::SharedRewrite(Context& ctx, const CountedString& file, const CountedString& temp,
                             size_t record_size, Place place, const NewFile* create)
    : ctx_(ctx), file_name_(file), temp_name_(temp), place_(place) {
  temp_lock_ = LockFile(ctx_, temp_name_);
  file_lock_ = LockFile(ctx_, file_name_);
  if (create != nullptr && !FileExists(ctx_.files, file_name_, place_)) CreateWhole(*create);
  file_ = ctx_.files.Open(file_name_.str(), true, place_);
  const uint64_t size = file_.size_at_open;
  record_size_ = record_size;
  length_ = size - size % record_size;
  if (length_ != size) {
    WriteTemp("");
    ctx_.files.FailShort(kErrorShortRead, Op::kRead, place_, file_);
  }
}

std::string SharedRewrite::ReadBytes(size_t offset, size_t n) {
  std::string bytes(n, '\0');
  ctx_.files.ReadExact(file_, offset, bytes.data(), n, place_);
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
  WriteTemp(create.image);
  // A program that does not take the lock may have created the file since
  // the test: then that one is the file.
  ctx_.files.LinkExclusive(temp_.path, create.name, place_);
  ctx_.files.Close(temp_, place_);
}

void SharedRewrite::WriteTemp(const std::string& bytes) {
  // A leftover from a run that stopped goes first; the lock on the
  // temporary file is ours, so nobody else is writing it.
  ctx_.files.EraseIfPresent(temp_name_.str(), Place::kTempRemove);
  if (!ctx_.files.CreateExclusive(temp_name_.str(), place_, &temp_)) {
    // Only what is no file survives the removal: a directory, say.
    ctx_.files.FailNotRegular(Op::kCreate, place_, temp_name_.str(), temp_.path);
  }
  ctx_.files.WriteExact(temp_, 0, bytes.data(), bytes.size(), place_);
  ctx_.files.Sync(temp_, place_);
}

void SharedRewrite::Restore(size_t from, const std::string& original) {
  // Best effort: the run stops with the first failure whatever happens here.
  if (original.empty() || ctx_.files.TryWrite(file_, from, original.data(), original.size()) == 0) {
    ctx_.files.fs().Truncate(file_.fd, static_cast<off_t>(length_));
    ctx_.files.fs().Sync(file_.fd);
  }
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

void SharedRewrite::Commit() {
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
  std::string original;
  std::string span;
  if (from < to) {
    original = ReadBytes(from, std::min(to, length_) - from);
    span = original;
    for (const auto& [offset, bytes] : changes_) span.replace(offset - from, bytes.size(), bytes);
    span += appended_;
  }
  std::string log(kSpanHeader, '\0');
  if (from < to) {
    PutU64(reinterpret_cast<uint8_t*>(log.data()), from);
    PutU32(reinterpret_cast<uint8_t*>(log.data()) + 8, static_cast<uint32_t>(span.size()));
    log += span;
  }
  WriteTemp(log);
  int result = span.empty() ? 0 : ctx_.files.TryWrite(file_, from, span.data(), span.size());
  Op op = Op::kWrite;
  if (result == 0 && !span.empty()) {
    result = ctx_.files.TrySync(file_);
    op = Op::kSync;
  }
  if (result != 0) {
    Restore(from, original);
    ctx_.files.FailWrite(result, op, place_, file_);
  }
  ctx_.files.Close(file_, place_);
  ctx_.files.Close(temp_, place_);
  UnlockFile(ctx_, file_lock_);
  UnlockFile(ctx_, temp_lock_);
  ctx_.files.EraseIfPresent(temp_name_.str(), Place::kTempRemove);
}

void SharedRewrite::Release() {
  ctx_.files.Close(file_, place_);
  UnlockFile(ctx_, file_lock_);
  // A temporary file a stopped run left goes too: its lock is still ours.
  ctx_.files.EraseIfPresent(temp_name_.str(), Place::kTempRemove);
  UnlockFile(ctx_, temp_lock_);
}

}  // namespace tallyrn
