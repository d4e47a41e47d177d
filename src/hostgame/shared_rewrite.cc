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
  // Read into the one buffer the rewrite works on: a host file of a
  // hundred thousand players is held once, not copied.
  image_.resize(size);
  ctx_.files.ReadExact(file_, 0, image_.data(), image_.size(), place_);
  const size_t whole = size - size % record_size;
  image_.resize(whole);
  length_ = whole;
  record_size_ = record_size;
  if (whole != size) {
    WriteTemp(image_);
    ctx_.files.FailShort(kErrorShortRead, Op::kRead, place_, file_);
  }
}

void SharedRewrite::Replace(size_t offset, std::string_view bytes) {
  originals_.emplace_back(offset, image_.substr(offset, bytes.size()));
  image_.replace(offset, bytes.size(), bytes);
}

void SharedRewrite::Append(std::string_view bytes) { image_ += bytes; }

void SharedRewrite::CreateWhole(const NewFile& create) {
  WriteTemp(create.image);
  // A program that does not take the lock may have created the file since
  // the test: then that one is the file.
  ctx_.files.LinkExclusive(temp_.path, create.name, place_);
  ctx_.files.Close(temp_, place_);
}

void SharedRewrite::WriteTemp(const std::string& image) {
  // A leftover from a run that stopped goes first; the lock on the
  // temporary file is ours, so nobody else is writing it.
  ctx_.files.EraseIfPresent(temp_name_.str(), Place::kTempRemove);
  if (!ctx_.files.CreateExclusive(temp_name_.str(), place_, &temp_)) {
    // Only what is no file survives the removal: a directory, say.
    ctx_.files.FailNotRegular(Op::kCreate, place_, temp_name_.str(), temp_.path);
  }
  ctx_.files.WriteExact(temp_, 0, image.data(), image.size(), place_);
  ctx_.files.Sync(temp_, place_);
}

void SharedRewrite::Restore(size_t from, size_t to) {
  // The bytes as read: what was replaced goes back, in reverse order.
  image_.resize(length_);
  for (auto it = originals_.rbegin(); it != originals_.rend(); ++it) image_.replace(it->first, it->second.size(), it->second);
  // Best effort: the run stops with the first failure whatever happens here.
  const size_t end = std::min(to, length_);
  if (from >= end || ctx_.files.TryWrite(file_, from, image_.data() + from, end - from) == 0) {
    ctx_.files.fs().Truncate(file_.fd, static_cast<off_t>(length_));
    ctx_.files.fs().Sync(file_.fd);
  }
}

void SharedRewrite::Commit(const std::string& image) {
  for (size_t at = 0; at + record_size_ <= length_; at += record_size_) {
    if (image.compare(at, record_size_, image_, at, record_size_) != 0) {
      Replace(at, std::string_view(image).substr(at, record_size_));
    }
  }
  if (image.size() > length_) Append(std::string_view(image).substr(length_));
  Commit();
}

void SharedRewrite::Commit() {
  // Only the bytes that changed are written, in one write of the span from
  // the first change to the last, so the file is as it was or as it is to
  // be at every moment the run can stop, and a day costs the same whatever
  // the file's size. The temporary file holds that span with its offset.
  size_t from = image_.size() > length_ ? length_ : SIZE_MAX;
  size_t to = image_.size() > length_ ? image_.size() : 0;
  for (const auto& [offset, bytes] : originals_) {
    from = std::min(from, offset);
    to = std::max(to, offset + bytes.size());
  }
  std::string log(kSpanHeader, '\0');
  if (from < to) {
    PutU64(reinterpret_cast<uint8_t*>(log.data()), from);
    PutU32(reinterpret_cast<uint8_t*>(log.data()) + 8, static_cast<uint32_t>(to - from));
    log.append(image_, from, to - from);
  }
  WriteTemp(log);
  int result = from < to ? ctx_.files.TryWrite(file_, from, image_.data() + from, to - from) : 0;
  Op op = Op::kWrite;
  if (result == 0 && from < to) {
    result = ctx_.files.TrySync(file_);
    op = Op::kSync;
  }
  if (result != 0) {
    Restore(from, to);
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
