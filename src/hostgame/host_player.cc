#include "hostgame/host_player.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/money.h"
#include "base/text.h"
#include "hostgame/locks.h"
#include "hostgame/shared_rewrite.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/deferred_work.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/record_image.h"

namespace tallyrn {
namespace {

// The records of a host file of `count` records read at once: a third of
// the file, and at least 512 KiB (a smaller file in one read). So a file is
// read in three reads at most, with no more than a third of a large one in
// memory.
size_t ChunkRecords(size_t count) {
  constexpr size_t kLeast = (512 << 10) / HostPlayerRec::kSize;
  return std::max(kLeast, (count + 2) / 3);
}

// The bytes of host record `k` of `chunk`.
const uint8_t* RecordBytes(std::string_view chunk, size_t k) {
  return reinterpret_cast<const uint8_t*>(chunk.data()) + k * HostPlayerRec::kSize;
}

// The rewrite of the host file, and whether it is made under the lock the
// look-up kept: when the file is as it read it and the temporary file's lock
// is free at once. Otherwise that lock is let go and the rewrite takes both
// afresh, in its own order.
struct HostRewrite {
  SharedRewrite rewrite;
  bool under_kept_lock = false;
};

HostRewrite RewriteHostFile(Context& ctx, const CountedString& game_path, HostMatches* known,
                            StepRecorder* recorder, const std::optional<WrittenSpan>& stopped) {
  const SharedRewrite::Target target{game_path + kHostPlayerGuardedName, game_path + kHostTempFile,
                                     HostPlayerRec::kSize, Place::kHostSave};
  if (known != nullptr && known->kept.has_value() && known->kept->lock) {
    KeptHostFile& kept = *known->kept;
    HeldLock temp_lock;
    if (ctx.files.ChangeMark(kept.file) == known->mark) temp_lock = TryLockFile(ctx, target.temp);
    // The look that took the temporary file's lock shows the host file's
    // lock as ours alone: the path still leads where it was locked, and no
    // program broke ours or took the lock in its own spelling meanwhile.
    if (temp_lock && !ctx.files.OnlySpellingAtLastLook(kept.lock.path())) temp_lock.Release();
    if (temp_lock) {
      SharedRewrite::Held held{std::move(temp_lock), std::move(kept.lock), std::move(kept.file),
                               size_t{known->records.front()} * HostPlayerRec::kSize, ImageOf(kept.first)};
      known->kept.reset();
      return {SharedRewrite(ctx, target, std::move(held), recorder, stopped), true};
    }
  }
  // The kept lock is let go of first: a rewrite that waited for the
  // temporary file's lock while it held the host file's could meet a
  // program that holds the first and waits for the second.
  if (known != nullptr) ReleaseHostLock(*known);
  return {SharedRewrite(ctx, target, std::nullopt, recorder, stopped)};
}

// Closes the file a look-up kept open, once the change has looked at the
// file's mark.
void CloseKeptHostFile(Context& ctx, HostMatches* known) {
  if (known == nullptr || !known->kept.has_value()) return;
  ctx.files.Close(known->kept->file, Place::kHostSave);
  known->kept.reset();
}

// FindHostPlayer's read of the file under its lock. The lock goes when
// this returns, after the file is closed, unless the look-up keeps both for
// the day's change.
HostLookup ReadHostFile(Context& ctx, const CountedString& game_path, const CountedString& handle,
                        const HostPlayerRec& current, HostFind mode) {
  HeldLock lock = LockFile(ctx, game_path + kHostPlayerGuardedName);
  const std::string name = (game_path + kHostPlayerFile).str();
  const bool for_change = mode == HostFind::kForChange;
  // The file is opened for writing as well when the day's change may follow
  // under this lock.
  OpenFile file = for_change ? ctx.files.OpenUnderLockWritableIfAllowed(name, Place::kHostFind)
                             : ctx.files.OpenUnderLock(name, false, Place::kHostFind);
  HostLookup look;
  look.record = current;
  // The file's change mark is taken before it is read, so that a change
  // made while it is read counts too.
  const uint64_t mark = for_change ? ctx.files.ChangeMark(file) : 0;
  look.matches.mark = mark;
  const uint64_t size = file.size_at_open;
  const size_t count = size / HostPlayerRec::kSize;
  // The file is read as far as the first match, or to its end when every
  // match is to be known.
  const size_t chunk_records = ChunkRecords(count);
  // The buffer is not zero-filled first: with a file of 100,000 players
  // that would add, for every shop, a pass over megabytes that the read
  // overwrites anyway.
  const auto buffer = std::make_unique_for_overwrite<char[]>(std::min(chunk_records, count) * HostPlayerRec::kSize);
  for (size_t first = 0; first < count && !(look.found && mark == 0); first += chunk_records) {
    const size_t n = std::min(chunk_records, count - first);
    const std::string_view chunk(buffer.get(), n * HostPlayerRec::kSize);
    ctx.files.ReadExact(file, first * HostPlayerRec::kSize, buffer.get(), chunk.size(), Place::kHostFind);
    for (size_t k = 0; k < n && !(look.found && mark == 0); ++k) {
      if (!HostNameMatchesAt(RecordBytes(chunk, k), handle)) continue;
      if (!look.found) {
        look.record = RecordAt<HostPlayerRec>(chunk, k);
        look.index = static_cast<uint32_t>(first + k);
        look.found = true;
      }
      if (for_change) look.matches.records.push_back(static_cast<uint32_t>(first + k));
    }
    if (!look.found && first + n == count) look.record = RecordAt<HostPlayerRec>(chunk, n - 1);  // the last one read
  }
  if (look.found && mark != 0 && file.writable) {
    look.matches.kept = KeptHostFile{std::move(lock), std::move(file), look.record};
    return look;
  }
  if (!look.found) {
    // A trailing partial record is read like any other and comes up short.
    if (size % HostPlayerRec::kSize != 0) ctx.files.FailShort(kErrorShortRead, Op::kRead, Place::kHostFind, file);
    look.index = static_cast<uint32_t>(count);
  }
  ctx.files.Close(file, Place::kHostFind);
  return look;
}

}  // namespace

bool HostNameMatchesAt(const uint8_t* record, const CountedString& handle) {
  // The name is the counted string at the record's start (HostPlayerRec::Name).
  const size_t length = std::min<size_t>(record[0], HostPlayerRec::kSize - 1);
  if (length != handle.length()) return false;
  for (size_t i = 0; i < length; ++i) {
    if (UpperCaseByte(record[1 + i]) != UpperCaseByte(handle.at(i))) return false;
  }
  return true;
}

bool HostNameMatches(const HostPlayerRec& record, const CountedString& handle) {
  return HostNameMatchesAt(record.bytes.data(), handle);
}

HostLookup FindHostPlayer(Context& ctx, const CountedString& game_path, const CountedString& handle,
                          const HostPlayerRec& current, HostFind mode) {
  HostLookup look = ReadHostFile(ctx, game_path, handle, current, mode);
  if (!look.found) {
    ctx.console.WritePlain((game_path + "Player.Dat Not Found Error").str());
    ctx.console.LineEnd();
  }
  return look;
}

void ReleaseHostLock(HostMatches& matches) {
  if (matches.kept.has_value()) matches.kept->lock.Release();
}

namespace {

// The first match as it is now, and every match, read through the rewrite:
// only the matches the look-up found where the file is as it read it
// (`unchanged`), else the whole file in chunks, so that it is never held in
// memory whole.
struct HostMatchesNow {
  HostPlayerRec first;
  std::vector<size_t> records;
};

// What the step reads: the first match's Gold and Bank, where one matched.
HostRead ReadOf(const HostMatchesNow& now) {
  if (now.records.empty()) return {};
  return {now.first.Gold(), now.first.Bank(), true};
}

HostMatchesNow ReadMatches(SharedRewrite& rewrite, const CountedString& handle, const HostMatches* known,
                           bool unchanged) {
  HostMatchesNow now;
  if (unchanged) {
    now.records.assign(known->records.begin(), known->records.end());
    now.first = RecordAt<HostPlayerRec>(rewrite.ReadRecords(now.records.front(), 1), 0);
    return now;
  }
  const size_t count = rewrite.Records();
  const size_t chunk_records = ChunkRecords(count);
  for (size_t first = 0; first < count; first += chunk_records) {
    const size_t n = std::min(chunk_records, count - first);
    const std::string chunk = rewrite.ReadRecords(first, n);
    for (size_t k = 0; k < n; ++k) {
      if (!HostNameMatchesAt(RecordBytes(chunk, k), handle)) continue;
      if (now.records.empty()) now.first = RecordAt<HostPlayerRec>(chunk, k);
      now.records.push_back(first + k);
    }
  }
  return now;
}

}  // namespace

HostSave PrepareHostSave(Context& ctx, const HostChange& change, const StepJournal<HostRead>& journal,
                         HostMatches* known) {
  const std::optional<WrittenSpan> stopped = journal.begun.has_value() ? journal.begun->span : std::nullopt;
  HostRewrite host = RewriteHostFile(ctx, change.game_path, known, journal.recorder, stopped);
  SharedRewrite& rewrite = host.rewrite;
  const bool unchanged = known != nullptr && known->mark != 0 && !known->records.empty() &&
                         (host.under_kept_lock ? !rewrite.PutBackTornWrite()
                                               : ctx.files.ChangeMark(rewrite.File()) == known->mark) &&
                         known->records.back() < rewrite.Records();
  CloseKeptHostFile(ctx, known);
  HostMatchesNow now = ReadMatches(rewrite, change.handle, known, unchanged);
  const HostRead read = ReadOf(now);
  if (journal.begun.has_value()) {
    const HostRead& recorded = journal.begun->read;
    const bool done = read.found && recorded.found && read.gold == KeepInRange(recorded.gold + change.gold_change) &&
                      read.bank == KeepInRange(recorded.bank + change.bank_change);
    const bool as_read = read.found && read.gold == recorded.gold && read.bank == recorded.bank;
    if (const StepOutcome decided = DecideResumedStep(done, as_read); decided != StepOutcome::kWritten) {
      rewrite.Abandon();
      return HostSave{decided, nullptr};
    }
  }
  // The first match as it is now, with the day's change, goes over every
  // match: a name that stands twice gets the day once.
  now.first.SetGold(KeepInRange(read.gold + change.gold_change));
  now.first.SetBank(KeepInRange(read.bank + change.bank_change));
  const std::string bytes = ImageOf(now.first);
  for (size_t k : now.records) rewrite.Replace(k * HostPlayerRec::kSize, bytes);
  if (journal.recorder != nullptr) journal.recorder->Record(read);
  rewrite.Prepare();
  return HostSave{StepOutcome::kWritten, std::make_unique<SharedRewrite>(std::move(rewrite))};
}

StepOutcome CommitHostSave(Context& ctx, HostSave& save) {
  if (save.rewrite == nullptr) return save.outcome;
  save.rewrite->Write();
  DoNowOrInThePause(ctx, [rewrite = std::shared_ptr<SharedRewrite>(std::move(save.rewrite))] { rewrite->Finish(); });
  return save.outcome;
}

StepOutcome SaveHostPlayer(Context& ctx, const HostChange& change, const StepJournal<HostRead>& journal) {
  HostSave save = PrepareHostSave(ctx, change, journal, nullptr);
  return CommitHostSave(ctx, save);
}

HostFileSession::HostFileSession(Context& ctx, CountedString game_path, CountedString handle)
    : ctx_(ctx), game_path_(std::move(game_path)), handle_(std::move(handle)) {}

HostFileSession::~HostFileSession() noexcept(false) {
  // The kept lock lives in an optional, whose own end must not throw.
  if (std::uncaught_exceptions() == 0) LetGoOfTheLock();
}

HostLookup HostFileSession::LookUp(const HostPlayerRec& current) {
  HostLookup look = FindHostPlayer(ctx_, game_path_, handle_, current, HostFind::kForChange);
  matches_ = std::move(look.matches);
  look.matches = {};
  return look;
}

void HostFileSession::PrepareSave(int64_t gold_change, int64_t bank_change, const StepJournal<HostRead>& journal) {
  save_ = PrepareHostSave(ctx_, {game_path_, handle_, gold_change, bank_change}, journal, &matches_);
}

}  // namespace tallyrn
