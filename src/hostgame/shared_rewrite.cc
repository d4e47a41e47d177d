#include "hostgame/shared_rewrite.h"

#include "hostgame/locks.h"
#include "platform/context.h"
#include "platform/errors.h"
#include "platform/file_system.h"
#include "screen/text.h"

namespace tallyrn {

SharedRewrite::SharedRewrite(Context& ctx, const CountedString& file, const CountedString& temp,
                             size_t record_size, Place place, const NewFile* create)
    : ctx_(ctx), file_name_(file), temp_name_(temp), place_(place) {
  temp_lock_ = LockFile(ctx_, temp_name_);
  file_lock_ = LockFile(ctx_, file_name_);
  if (create != nullptr && !FileExists(ctx_.files, file_name_, place_)) CreateWhole(*create);
  file_ = ctx_.files.Open(file_name_.str(), true, place_);
  uint64_t size = ctx_.files.Size(file_, place_);
  std::string bytes(size, '\0');
  ctx_.files.ReadExact(file_, 0, bytes.data(), bytes.size(), place_);
  size_t whole = size - size % record_size;
  current_ = bytes.substr(0, whole);
  if (whole != size) {
    WriteTemp(current_);
    ctx_.files.FailShort(kErrorShortRead, Op::kRead, place_, file_);
  }
}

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
  DeleteIfExists(ctx_, temp_name_, Place::kTempRemove);
  if (!ctx_.files.CreateExclusive(temp_name_.str(), place_, &temp_)) {
    // Only what is no file survives the removal: a directory, say.
    ctx_.files.FailNotRegular(Op::kCreate, place_, temp_name_.str(), temp_.path);
  }
  ctx_.files.WriteExact(temp_, 0, image.data(), image.size(), place_);
  ctx_.files.Sync(temp_, place_);
}

void SharedRewrite::Restore() {
  // Best effort: the run stops with the first failure whatever happens here.
  if (ctx_.files.TryWrite(file_, 0, current_.data(), current_.size()) == 0) {
    ctx_.files.fs().Truncate(file_.fd, static_cast<off_t>(current_.size()));
    ctx_.files.fs().Sync(file_.fd);
  }
}

void SharedRewrite::Commit(const std::string& image) {
  WriteTemp(image);
  int result = ctx_.files.TryWrite(file_, 0, image.data(), image.size());
  Op op = Op::kWrite;
  if (result == 0) {
    result = ctx_.files.TrySync(file_);
    op = Op::kSync;
  }
  if (result != 0) {
    Restore();
    ctx_.files.FailWrite(result, op, place_, file_);
  }
  ctx_.files.Close(file_, place_);
  ctx_.files.Close(temp_, place_);
  UnlockFile(ctx_, file_lock_);
  UnlockFile(ctx_, temp_lock_);
  DeleteIfExists(ctx_, temp_name_, Place::kTempRemove);
}

void SharedRewrite::Release() {
  ctx_.files.Close(file_, place_);
  UnlockFile(ctx_, file_lock_);
  // A temporary file a stopped run left goes too: its lock is still ours.
  DeleteIfExists(ctx_, temp_name_, Place::kTempRemove);
  UnlockFile(ctx_, temp_lock_);
}

}  // namespace tallyrn
