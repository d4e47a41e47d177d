#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

#include "module_setup.h"
#include "platform/console.h"
#include "run/program.h"
#include "run/start_decision.h"

namespace tallyrn::fuzz {

// Every regular file below a directory, by its path, with what it holds.
struct FileState {
  std::string bytes;
  ino_t inode = 0;
};
using Snapshot = std::map<std::string, FileState>;

Snapshot TakeSnapshot(const std::filesystem::path& root);

// What the checks know of the run besides its files and its screen.
struct RunFacts {
  Outcome outcome;
  bool break_pressed = false;
  bool faults = false;      // some file call was made to fail
  std::string today_stamp;  // DateStamp of the run's date
};

// The first rule the run broke, or "" when it kept them all:
// - the files: only what the day's rules change has changed (roster: the
//   day count of a Fast-Food record, one up; host player file: Gold and Bank
//   of a settled owner's records, or such a record written over by his
//   first; ledger: settled owners' entries and new ones at the end; mail
//   files: text appended, after a cut at an end-of-file character; the
//   guard's LASTTIME.DAT; the run journal), nothing appears but those and,
//   after a failure stop, lock and temporary files (the run's own lock
//   among them), and no shared file is
//   replaced, shorter or gone;
// - the screen: its transcript is UTF-8 without controls, and it shows what
//   the exit code says.
// `layout` and `before` are the module as laid out before the run.
std::string BrokenRule(const Layout& layout, const Snapshot& before, const Snapshot& after,
                       const ScreenCells& cells, const RunFacts& facts);

}  // namespace tallyrn::fuzz
