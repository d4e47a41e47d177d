#include "hostgame/mail.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "hostgame/locks.h"
#include "hostgame/sectors.h"
#include "platform/context.h"
#include "platform/deferred_work.h"
#include "platform/files.h"
#include "screen/status_fields.h"

namespace tallyrn {
namespace {

constexpr char kEndOfFile = 26;
constexpr size_t kEndOfFileWindow = 128;
// Whether `there`, the file's bytes from `offset` to its end, is the
// statement `text` written in part over a file of `old_size` bytes: each
// sector's share of it is the statement's bytes, or the sector as it was
// (the old bytes, and zeros past the old end), and the file ends within
// the statement, past the old end (a file another program rewrote shorter
// is no statement of ours). A statement begun over an end-of-file
// character may have landed only within the old size, the file keeping
// its length: then its first sector's share tells that it began.
bool PartlyWritten(const std::string& there, const std::string& text, uint64_t offset, uint64_t old_size) {
  if (there.empty() || there.size() > text.size() || offset + there.size() < old_size) return false;
  if (offset + there.size() == old_size) {
    const uint64_t first = SectorPieceEnd(offset, 0, there.size());
    return there.compare(0, first, text, 0, first) == 0;
  }
  const uint64_t old_end = old_size > offset ? old_size - offset : 0;  // in `there`
  for (uint64_t at = 0; at < there.size();) {
    const uint64_t end = SectorPieceEnd(offset, at, there.size());
    const std::string_view piece = std::string_view(there).substr(at, end - at);
    const std::string_view past_old_end = piece.substr(std::min(piece.size(), old_end > at ? old_end - at : 0));
    if (piece != std::string_view(text).substr(at, end - at) && !AllZero(past_old_end)) {
      return false;
    }
    at = end;
  }
  return true;
}

// Where appended text starts: the end, or the first end-of-file character
// among the last 128 bytes.
uint64_t AppendOffset(Context& ctx, const OpenFile& file, uint64_t size) {
  const uint64_t from = size > kEndOfFileWindow ? size - kEndOfFileWindow : 0;
  std::string tail(size - from, '\0');
  ctx.files.ReadExact(file, from, tail.data(), tail.size(), Place::kMail);
  size_t at = tail.find(kEndOfFile);
  return at == std::string::npos ? size : from + at;
}

std::string ReadAt(Context& ctx, const OpenFile& file, uint64_t offset, size_t n) {
  std::string bytes(n, '\0');
  bytes.resize(ctx.files.ReadSome(file, offset, bytes.data(), n, Place::kMail));
  return bytes;
}

// Writes `text` at `offset` of the mail file (as long as it was opened), then cuts
// what stood after an end-of-file character; the sync and the close are
// left for the run's pause. A failed write puts the file's old bytes and
// length back, so no part of a statement stays behind. A file that had
// nothing before (`new_name`: it may have been created now, or by the
// stopped run) has its name synced too, so that the statement is on the
// disk under it before its step counts as done.
void Append(Context& ctx, OpenFile& file, uint64_t offset, const std::string& text, bool new_name) {
  const uint64_t size = file.size_at_open;
  const std::string old = offset < size ? ReadAt(ctx, file, offset, size - offset) : std::string();
  BeforeSharedChange(ctx);
  const FileResult<> written = ctx.files.TryWriteExact(file, offset, text.data(), text.size(), Place::kMail);
  if (!written.ok()) {
    ctx.files.UndoFailedWrite(file, offset, old, size, false);
    ctx.files.Stop(written.failure());
  }
  // What stood after the end-of-file character goes only once the
  // statement is written, so a failed write loses nothing but that character.
  if (offset + text.size() < size) ctx.files.Truncate(file, offset + text.size(), Place::kMail);
  DoNowOrInThePause(ctx, [&ctx, file = std::exchange(file, OpenFile{}), new_name]() mutable {
    ctx.files.Sync(file, Place::kMail);
    ctx.files.Close(file, Place::kMail);
    if (new_name) ctx.files.SyncDirectoryOf(file, Place::kMail);
  });
}

}  // namespace

CountedString MailFileName(const CountedString& game_path, uint32_t index) {
  return game_path + "Mail" + CountedString(std::to_string(index)) + ".DAT";
}

StepOutcome AppendMail(Context& ctx, const CountedString& game_path, uint32_t index, const std::string& text,
                       const StepJournal<MailRead>& journal) {
  // The file is opened without emptying it, so that mail another program
  // has just created is kept.
  OpenFile file = ctx.files.OpenOrCreate(MailFileName(game_path, index).str(), Place::kMail);
  const uint64_t size = file.size_at_open;
  if (journal.begun.has_value()) {
    const MailRead& recorded = journal.begun->read;
    // The stopped run began the statement: it stands whole, or the stop
    // (or a power cut) left it in part and it is finished now, or the file
    // changed since. A file of the length it was read at holds none of it
    // unless its part over the end-of-file character landed.
    const uint64_t end = size > recorded.offset ? size - recorded.offset : 0;
    const std::string there = ReadAt(ctx, file, recorded.offset, std::min<uint64_t>(end, text.size() + 1));
    const bool whole = there.size() >= text.size() && there.compare(0, text.size(), text) == 0;
    // A statement that the stop left in part lies over the file as the
    // stopped run read it, so the file counts as read and the statement is
    // written again whole at the same offset.
    const bool as_read = PartlyWritten(there, text, recorded.offset, recorded.size);
    if (size != recorded.size || as_read) {
      if (const StepOutcome decided = DecideResumedStep(whole, as_read); decided != StepOutcome::kWritten) {
        ctx.files.Close(file, Place::kMail);
        return decided;
      }
      Append(ctx, file, recorded.offset, text, recorded.size == 0);
      return StepOutcome::kWritten;
    }
  }
  const uint64_t offset = AppendOffset(ctx, file, size);
  if (journal.recorder != nullptr) journal.recorder->Record(MailRead{size, offset});
  Append(ctx, file, offset, text, size == 0);
  return StepOutcome::kWritten;
}

std::string StatementText(const CountedString& shop_name, const StatementAmounts& amounts) {
  std::string rule = "`0";
  for (int i = 0; i < 37; ++i) rule += "-=";
  rule += "-`2";
  std::vector<CountedString> lines = {
      "",
      "  `%Vendrake Proffets/Loose:",
      rule,
      CountedString("  `2Your Fast-Food shop, `0") + shop_name + "`2, dialy stats:",
      "",
      CountedString("  `2Gold earned: `0") + IntToStr(amounts.earned),
      CountedString("  `2Gold lost  : `0") + IntToStr(amounts.lost),
      CountedString("  `2Old bank account: `0") + IntToStr(amounts.old_bank),
      CountedString("  `2Bank account now: `0") + IntToStr(amounts.bank),
      CountedString("  `2Old gold in hand: `0") + IntToStr(amounts.old_gold),
      CountedString("  `2Gold in hand now: `0") + IntToStr(amounts.gold),
  };
  if (amounts.debt != 0) {
    lines.push_back("  `%YOU DIDN'T HAD ENOUGH MONEY! PLEASE REPAY VENDRAKE IN 5 DAYS!");
    lines.push_back("  `%OR YOU SHALL LOOSE YOUR ARMOUR/WEAPON!!");
    lines.push_back(CountedString("  `%YOU NEED TO REPAY US: ") + IntToStr(amounts.debt));
  }
  lines.push_back("  `2Good luck tommorow..");
  lines.push_back("");
  std::string text;
  for (const CountedString& line : lines) text += line.str() + "\r\n";
  return text;
}

StepOutcome WriteDailyMail(Context& ctx, const CountedString& game_path, uint32_t index,
                           const std::string& statement, const StepJournal<MailRead>& journal) {
  ShowStage(ctx.console, "@X0AWriting mail..                  ");
  return AppendMail(ctx, game_path, index, statement, journal);
}

}  // namespace tallyrn
