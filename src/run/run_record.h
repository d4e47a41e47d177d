#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/line_output.h"

namespace tallyrn {

class Clock;

// The run record: one line per event, written and flushed as it happens, to
// a file the operator names (--log), to standard output when that is no
// terminal, or nowhere. A line is the local time in ISO 8601 with its
// offset, "tallyrn:", the event's name, then key=value pairs in logfmt, the
// last of them the run's process number:
//
//   2026-12-22T04:00:01+01:00 tallyrn: start version=1.0.0 dir=/srv/x ... pid=4711
//
// A value that is empty or holds a blank, a quote, a backslash, "=" or any
// byte outside printable ASCII is quoted: blanks stand as they are, \" and
// \\ are escaped and every other byte outside 0x20 to 0x7E is written \xHH,
// so that no byte of the module's files reaches the record raw and a text
// such as "Runtime error" is found by grep as it reads.
//
// Into the systemd journal (standard output its stream) a line has no time
// of its own, which the journal adds, and a failure or warning starts with
// the journal's priority prefix ("<3>", "<4>").
class RunRecord {
 public:
  // A record that goes nowhere; its lines are written through `fs`.
  RunRecord(Clock& clock, FileSystem& fs);
  RunRecord(const RunRecord&) = delete;
  RunRecord& operator=(const RunRecord&) = delete;

  // Appends to the file at `path` (absolute, or relative to the directory
  // the program was started in: the caller resolves it), creating it with
  // mode 0644 less the umask. Returns 0, or the errno of the failed open.
  int OpenFile(const std::string& path);
  // Writes to an open descriptor the record does not own (standard output).
  void UseDescriptor(int fd);
  // Each line names the run by its process number `pid`, its last pair, so
  // that the lines of runs that overlap in one file can be told apart.
  void SetPid(int64_t pid) { pid_ = pid; }
  // Writes the lines as the systemd journal takes them from its stream.
  void ForJournal() { for_journal_ = true; }
  // Also writes each failure and warning line, in the journal's form, to
  // `fd`, the journal's stream, when the record itself goes elsewhere (a
  // --log file): so the journal's priorities show them all the same. A
  // write there that fails ends only these copies; the record goes on.
  void CopyWarningsTo(int fd) { copy_.UseDescriptor(fd); }
  // The file the lines go to, as a detail line names it: its path, or
  // "standard output".
  const std::string& Target() const { return target_; }
  // Where the lines went, for the night's summary line: "record in PATH",
  // "record on standard output", "record in the systemd journal", or that
  // none was kept.
  std::string Where() const;

  using Field = std::pair<std::string_view, std::string>;
  // Writes one event line. A failed write is kept (WriteError) and the
  // record writes nothing more; the run goes on.
  void Event(std::string_view name, std::initializer_list<Field> fields) {
    Event(name, fields.begin(), fields.end());
  }
  void Event(std::string_view name, const std::vector<Field>& fields) {
    Event(name, fields.data(), fields.data() + fields.size());
  }

  // The errno of the first failed write, or 0.
  int WriteError() const { return write_error_; }
  // Whether lines go anywhere.
  bool Active() const { return out_.Attached(); }

 private:
  void Event(std::string_view name, const Field* first, const Field* last);

  Clock& clock_;
  LineOutput out_;
  LineOutput copy_;  // the journal's stream, for copies of failures and warnings
  int write_error_ = 0;
  bool for_journal_ = false;
  bool kept_ = false;  // a file or a descriptor was given
  int64_t pid_ = 0;
  std::string target_ = "standard output";
};

// The journal's priority prefix of an event's line: "<3>" for a failure,
// "<4>" for a warning (a refusal, a break, a missing owner, a step not
// decided, every event of a lock: watched, broken, removed or lost, a
// second night on one date), "" for the others (the stream's default).
std::string_view JournalPriority(std::string_view event);

// `value` as the record writes it: as it stands, or quoted and escaped.
std::string RecordValue(std::string_view value);

// A number as a record value.
std::string RecordNumber(int64_t value);

// The context of the run's own floor: the parts' context, and the run
// record where the run keeps one.
struct RunContext : Context {
  RunRecord* record = nullptr;
};

// Writes a `spellings` event when the file `name` the run uses exists in
// more than one spelling (the run uses the one MapSystemName chooses);
// nothing where the run keeps no record or the name cannot be looked up.
void LogOtherSpellings(RunContext& ctx, const std::string& name);

// Writes the event to the run's record, where the run keeps one.
void LogEvent(RunContext& ctx, std::string_view name, std::initializer_list<RunRecord::Field> fields);
void LogEvent(RunContext& ctx, std::string_view name, const std::vector<RunRecord::Field>& fields);

}  // namespace tallyrn
