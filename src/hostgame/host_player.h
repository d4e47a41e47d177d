#pragma once

#include <cstdint>
#include <vector>

#include "base/counted_string.h"
#include "hostgame/host_records.h"
#include "hostgame/step_record.h"

namespace tallyrn {

struct Context;

// The host game's files, each joined to GamePath: the player file as the
// lookup opens it, the same file as its lock and rewrite name it, and the
// rewrite's temporary file.
inline constexpr const char* kHostPlayerFile = "player.dat";
inline constexpr const char* kHostPlayerGuardedName = "Player.Dat";
inline constexpr const char* kHostTempFile = "Temp.IGM";

// Whether a host record's name belongs to `handle`: UpperCase of both are
// equal as whole strings; nothing else is folded or removed.
bool HostNameMatches(const HostPlayerRec& record, const CountedString& handle);
// The same for the record image at `record` (HostPlayerRec::kSize bytes),
// compared where it lies: the host file's records are never copied to be
// matched.
bool HostNameMatchesAt(const uint8_t* record, const CountedString& handle);

// Every record of one name as a look-up found it, with the host file's
// change mark (FileSystem::ChangeMark) taken before the file was read: 0
// when nothing can prove the file unchanged since, and then only the first
// match is known.
struct HostMatches {
  uint64_t mark = 0;
  std::vector<uint32_t> records;
};

// Looks `handle` up in game_path + "player.dat" under its lock. Found:
// `record` is the first match, `index` its position (from 0), true.
// Not found: shows game_path + "Player.Dat Not Found Error" on its own
// line and returns false, with `record` the file's last record (unchanged
// for an empty file) and `index` the number of records. With `matches`,
// where the file's changes can be proven absent, the whole file is read
// and every match noted, so that the day's change needs no second read.
bool FindHostPlayer(Context& ctx, const CountedString& game_path, const CountedString& handle,
                    HostPlayerRec* record, uint32_t* index, HostMatches* matches = nullptr);

// Writes the day's change back into the host player file through
// game_path + "Temp.IGM". The file is read again under the locks; the first
// record matching `handle` keeps its current bytes and gets `Gold` and
// `Bank` moved by (settled - found), so a change the host game made since
// FindHostPlayer is kept, and that record replaces every matching record.
// The first match as read is told to `recorder` before the write. With
// `recorded` (what a stopped run read), the write is made only if the first
// match still holds that.
StepOutcome SaveHostPlayer(Context& ctx, const CountedString& game_path, const HostPlayerRec& found,
                           const HostPlayerRec& settled, const CountedString& handle,
                           StepRecorder* recorder = nullptr, const HostRead* recorded = nullptr);

// SaveHostPlayer of a day recorded as its change to Gold and Bank. With
// `matches` whose mark is still the file's, only the matches are read.
// The span written is told to `recorder` after the read; `recorded_span`,
// the span a stopped run told, is put back first where the file shows its
// write torn.
StepOutcome SaveHostChange(Context& ctx, const CountedString& game_path, int64_t gold_change,
                           int64_t bank_change, const CountedString& handle, StepRecorder* recorder,
                           const HostRead* recorded, const HostMatches* matches = nullptr,
                           const WrittenSpan* recorded_span = nullptr);

}  // namespace tallyrn
