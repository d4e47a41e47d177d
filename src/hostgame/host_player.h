#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/counted_string.h"
#include "base/file_names.h"
#include "hostgame/host_records.h"
#include "hostgame/locks.h"
#include "hostgame/shared_rewrite.h"
#include "hostgame/step_record.h"
#include "platform/files.h"

namespace tallyrn {

struct Context;

// Whether a host record's name belongs to `handle`: UpperCase of both are
// equal as whole strings; nothing else is folded or removed.
bool HostNameMatches(const HostPlayerRec& record, const CountedString& handle);
// The same for the record image at `record` (HostPlayerRec::kSize bytes),
// compared where it lies: the host file's records are never copied to be
// matched.
bool HostNameMatchesAt(const uint8_t* record, const CountedString& handle);

// The host file as a look-up left it for the day's change: open for
// writing, and its lock still held (until ReleaseHostLock or the change).
struct KeptHostFile {
  HeldLock lock;  // empty once let go of
  OpenFile file;
  HostPlayerRec first;  // the first match as read
};

// Every record of one name as a look-up found it, with the host file's
// change mark (Files::ChangeMark) taken before the file was read: 0
// when nothing can prove the file unchanged since, and then only the first
// match is known. Where the mark is not 0, the look-up also keeps the file
// open and its lock held (`kept`) for the day's change, which closes it.
struct HostMatches {
  uint64_t mark = 0;
  std::vector<uint32_t> records;
  std::optional<KeptHostFile> kept;
};

// Lets go of the lock a look-up kept, for a day that rewrites another file
// before its change of this one: a run holds two locks at most. The file
// stays open until the change, because closing what was opened for writing
// is a change to the file's watch, and the change would then read the file
// again.
void ReleaseHostLock(HostMatches& matches);

// How much of the host file a look-up reads.
enum class HostFind {
  kFirstMatch,  // as far as the first match, the file opened for reading only
  kForChange,   // every match, the file kept for the day's change (HostMatches)
};

// What FindHostPlayer found.
struct HostLookup {
  bool found = false;
  // Found: the first match. Not found: the file's last record, or the
  // record the caller passed in when the file holds none.
  HostPlayerRec record;
  // Found: the first match's position (from 0). Not found: the number of
  // records.
  uint32_t index = 0;
  HostMatches matches;  // with HostFind::kForChange only
};

// Looks `handle` up in game_path + "player.dat" under its lock. When it is
// not found, it shows game_path + "Player.Dat Not Found Error" on its own
// line.
// `current` is the record the look-up's `record` keeps for an empty file.
// With HostFind::kForChange, where the file's changes can be proven absent,
// the whole file is read and every match noted, so that the day's change
// needs no second read, and a player found leaves the file open under its
// lock for that change.
HostLookup FindHostPlayer(Context& ctx, const CountedString& game_path, const CountedString& handle,
                          const HostPlayerRec& current = {}, HostFind mode = HostFind::kFirstMatch);

// A day's change of a player's Gold and Bank: whose (the handle), in which
// host game (its path), and by how much.
struct HostChange {
  CountedString game_path;
  CountedString handle;
  int64_t gold_change = 0;
  int64_t bank_change = 0;
};

// Moves the first record of the handle in game_path + "player.dat" by
// `change` (read again under the locks, so that a change the host game made
// since the look-up is kept) and writes it over every match, through
// game_path + "Temp.IGM". The record as read and the span go to the
// journal's recorder first; a step a stopped run began is written only while
// the record still holds what that run read.
StepOutcome SaveHostPlayer(Context& ctx, const HostChange& change, const StepJournal<HostRead>& journal = {});

// SaveHostPlayer in two steps, so that a day's host-file entries are in
// the journal with those of the mail before either file changes: the read,
// the decision and the entries told to the recorder (the first match as
// read, the span to be written), then the write. `matches`, the look-up's,
// spare the second read while the file is unchanged, and their kept lock
// serves where the temporary file's is free at once.
struct HostSave {
  StepOutcome outcome = StepOutcome::kWritten;  // what CommitHostSave returns
  std::unique_ptr<SharedRewrite> rewrite;        // none: nothing to write
};
HostSave PrepareHostSave(Context& ctx, const HostChange& change, const StepJournal<HostRead>& journal,
                         HostMatches* matches);
// Writes what `save` prepared. The sync, the closes and the release of the
// locks follow at once or, where the context keeps deferred work, in the
// run's next pause.
StepOutcome CommitHostSave(Context& ctx, HostSave& save);

// A shop's day in the host player file, from its look-up to its change,
// owned by one scope of the day: the look-up's matches (and the file and
// lock it keeps for the change), their release before another file's
// rewrite, and the save in its two steps. A session that a stop ends leaves
// a lock it holds, as a stop inside the change does.
class HostFileSession {
 public:
  HostFileSession(Context& ctx, CountedString game_path, CountedString handle);
  // Lets go of a lock still kept, unless a stop is under way.
  ~HostFileSession() noexcept(false);
  HostFileSession(const HostFileSession&) = delete;
  HostFileSession& operator=(const HostFileSession&) = delete;

  const CountedString& game_path() const { return game_path_; }
  // FindHostPlayer for the day's change (HostFind::kForChange), `current`
  // as there; the matches stay with the session.
  HostLookup LookUp(const HostPlayerRec& current);
  // Lets go of the lock the look-up kept, for a day that rewrites another
  // file first: a run holds two locks at most (ReleaseHostLock).
  void LetGoOfTheLock() { ReleaseHostLock(matches_); }
  // PrepareHostSave of the day's change over the look-up's matches.
  void PrepareSave(int64_t gold_change, int64_t bank_change, const StepJournal<HostRead>& journal);
  // CommitHostSave of what PrepareSave prepared.
  StepOutcome CommitSave() { return CommitHostSave(ctx_, save_); }

 private:
  Context& ctx_;
  CountedString game_path_;
  CountedString handle_;
  HostMatches matches_;
  HostSave save_;
};

}  // namespace tallyrn
