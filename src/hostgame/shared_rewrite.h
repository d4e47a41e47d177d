#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/counted_string.h"
#include "hostgame/locks.h"
#include "hostgame/step_record.h"
#include "platform/failure.h"
#include "platform/files.h"

namespace tallyrn {

struct Context;

// The rewrite of a shared record file that other programs use at the same
// time, under the lock files of its temporary file and of the file.
//
// The file is overwritten in place, never emptied or replaced, so programs
// that hold it open keep seeing the one file, with its inode, owner and
// mode. Only the span from the first changed byte to the last is written,
// in one write, so the file is never shorter than before and is either as
// it was or as it is to be.
//
// Before the file is touched, the temporary file holds that span with its
// offset and the bytes it replaces. That log is on the disk before the
// write: it is told to the step's recorder and synced in the run's journal
// with the step's entries just before the write, or, for a span too long
// for the journal or a rewrite without one, the temporary file is synced.
// A failed write puts the old bytes back before the run stops. A write torn
// by a stop that left no way to do that (a power cut, a disk that took
// nothing more) is put back by the next rewrite, where the file shows that
// write torn and nothing else.
class SharedRewrite {
 public:
  // What a file that does not exist yet starts with, and the spelling it
  // is created in.
  struct NewFile {
    const char* name;
    std::string image;
  };

  // The file rewritten: its system name, its temporary file's (whose lock
  // is taken first), the size of its records and the place a failure names.
  struct Target {
    CountedString file;
    CountedString temp;
    size_t record_size = 1;
    Place place;
  };

  // Locks the temporary file, then the file, and opens the file; a missing
  // file stops (error 2) unless `create` is given (CreateWhole). A file that
  // ends inside a record stops (error 100) before it is touched, leaving the
  // temporary file and both locks. `recorder` is told the span before its
  // write; `stopped`, the span a stopped rewrite told, is put back first
  // where the file shows that write torn.
  SharedRewrite(Context& ctx, const Target& target, const std::optional<NewFile>& create = std::nullopt,
                StepRecorder* recorder = nullptr, const std::optional<WrittenSpan>& stopped = std::nullopt);

  // What the caller took for a rewrite itself: both locks, the file open
  // for writing under them, and bytes of the file it read under the file's
  // lock (`read` at `read_offset`), which need not be read again.
  struct Held {
    HeldLock temp_lock;
    HeldLock file_lock;
    OpenFile file;
    size_t read_offset = 0;
    std::string read;
  };
  // The same rewrite of an existing file over what the caller took, which
  // the rewrite then releases as its own.
  SharedRewrite(Context& ctx, const Target& target, Held held, StepRecorder* recorder = nullptr,
                const std::optional<WrittenSpan>& stopped = std::nullopt);

  // The number of whole records in the file.
  size_t Records() const { return length_ / record_size_; }
  // The file rewritten, open.
  const OpenFile& File() const { return file_; }
  // Whether the rewrite put back a torn write of a stopped one when it began.
  bool PutBackTornWrite() const { return put_back_; }
  // Records [first, first + n) as they are now, with the changes made.
  std::string ReadRecords(size_t first, size_t n);
  // All of the file's whole records as they are now.
  std::string Current() { return ReadRecords(0, Records()) + appended_; }

  // Replaces the bytes at `offset` (within the file's records).
  void Replace(size_t offset, std::string_view bytes);
  // Adds records at the file's end.
  void Append(std::string_view bytes);

  // Writes the changes through the temporary file into the file, closes
  // both, releases the locks in reverse order and deletes the temporary:
  // Write() then Finish().
  void Commit();
  // Tells the recorder the span the changes make and puts its log in the
  // temporary file, so that they are on the disk with the entries synced
  // before the next change, whichever file that is. Commit and Write do it
  // if it was not done.
  void Prepare();
  // Writes the span, once what is written ahead of a change is on the disk.
  void Write();
  // Syncs the file written, closes both files, releases the locks in
  // reverse order and deletes the temporary file.
  void Finish();
  // Commit() of `image`: whole records, at least as long as the file.
  void Commit(const std::string& image);
  // Gives the rewrite up: closes the file and releases the locks without
  // writing it; a leftover temporary file is removed.
  void Abandon();

 private:
  // Puts back a torn write of `stopped` or of the temporary file's log,
  // and takes the file's length, once both locks are held and it is open.
  void Begin(const std::optional<WrittenSpan>& stopped);
  // Where the span's write or its sync failed (`result`), puts the file
  // back as it was before the write and stops.
  void PutBackIfFailed(const FileResult<>& result);
  // Removes the temporary file, if it is there.
  void EraseTemp();
  // Makes the temporary file hold `bytes`; `sync`: on the disk.
  void WriteTemp(const std::string& bytes, bool sync);
  // Makes the file whole under the temporary file's name and gives it its
  // name in one step (a hard link, an exclusive rename, or a rename onto the
  // name found free), so that no program sees it empty or part written; a
  // file another program created meanwhile is used instead.
  void CreateWhole(const NewFile& create);
  // Where no exclusive step gives a name, renames the temporary file onto
  // `name` unless an entry of that name is there; returns whether it did.
  bool RenameIntoFreeName(const char* name);
  // Puts back the bytes a torn write of a rewrite of ours replaced, from
  // the log it left in the temporary file; returns the file's length after.
  uint64_t UndoTornWrite(uint64_t size, const std::optional<WrittenSpan>& stopped);
  // The log a stopped rewrite left in the temporary file, if it holds one.
  std::optional<WrittenSpan> LoggedSpan(uint64_t size);
  // Reads `n` bytes of the file at `offset`.
  std::string ReadBytes(size_t offset, size_t n);

  Context& ctx_;
  CountedString file_name_;
  CountedString temp_name_;
  Place place_;
  StepRecorder* recorder_;
  HeldLock temp_lock_;
  HeldLock file_lock_;
  OpenFile file_;
  // The temporary file's name is mapped once, under its lock: no program
  // that keeps to the locks makes or removes it meanwhile, so an entry the
  // lock's look did not show is not there.
  std::string temp_path_;
  bool temp_may_exist_ = true;  // false once it is known to be absent
  OpenFile temp_;
  size_t length_ = 0;  // of the file's whole records
  bool put_back_ = false;
  size_t record_size_ = 1;
  std::map<size_t, std::string> changes_;  // new bytes by offset
  std::optional<WrittenSpan> planned_;     // the span to write, once prepared
  struct Read {
    size_t offset = 0;
    std::string bytes;
  };
  Read last_read_;  // the file's bytes as last read, when short
  std::string appended_;
};

}  // namespace tallyrn
