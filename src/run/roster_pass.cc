#include "run/roster_pass.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "economy/records.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/files.h"
#include "platform/errors.h"
#include "platform/failure.h"
#include "platform/safe_text.h"
#include "run/fast_food_day.h"
#include "run/journal.h"
#include "run/run_lock.h"
#include "run/run_state.h"
#include "screen/status_fields.h"
#include "screen/writers.h"

namespace tallyrn {
namespace {

constexpr int kMaxBarCells = 73;

void DrawLabels(Context& ctx, const BarLayout& bar) {
  Console& console = ctx.console;
  console.ClearScreen();
  console.LineEnd();
  WriteCodedLine(console, CountedString("Number of player records: ") +
                              CountedString(std::to_string(bar.count)));
  console.GotoXY(1, 5);
  WriteCodedLine(console, "  @X02User handle :");
  WriteCodedLine(console, "  @X02User name   :");
  WriteCodedLine(console, "  @X02Has a Shop  :");
  WriteCodedLine(console, "  @X02Shop name   :");
  WriteCodedLine(console, "  @X02Shop kind   :");
  console.LineEnd();
  WriteCodedLine(console, "  @X02Status:");
  WriteCodedLine(console, "  @X02Money earned:");
  WriteCodedLine(console, "  @X02Money lost  :");
  console.GotoXY(3, 3);
  for (int i = 0; i < bar.Cells(); ++i) WriteCoded(console, "@X0A\xB0");
}

void MarkProgress(Context& ctx, const BarLayout& bar, uint64_t k) {
  Console& console = ctx.console;
  console.GotoXY(bar.ColumnOf(k), 3);
  WriteCoded(console, "@X02\xB1");
  ctx.clock.WaitMs(100);
  console.GotoXY(console.WhereX() - 1, console.WhereY());
  WriteCoded(console, "@X02\xB2");
  console.GotoXY(bar.PercentColumn(), 3);
  WriteCoded(console, IntToStr(Percentage(k, bar.count)) + "%");
}

void ShowRecord(Context& ctx, const ShopPlayerRec& rec) {
  WriteCodedAt(ctx.console, kValueColumn, 5, ValueLine(rec.Handle()));
  WriteCodedAt(ctx.console, kValueColumn, 6, ValueLine(rec.UserName()));
  WriteCodedAt(ctx.console, kValueColumn, 7, rec.HasShop() ? "@X0AYep!" : "@X0ANop.");
  WriteCodedAt(ctx.console, kValueColumn, 8, ValueLine(rec.ShopName()));
  WriteCodedAt(ctx.console, kValueColumn, 9, ValueLine(ShopKindName(rec.ShopKind())));
}

}  // namespace

int BarLayout::Cells() const { return static_cast<int>(std::min<uint64_t>(count, kMaxBarCells)); }

int BarLayout::ColumnOf(uint64_t k) const {
  if (count <= kMaxBarCells) return static_cast<int>(k) + 2;
  return static_cast<int>((kMaxBarCells * k + count - 1) / count) + 2;
}

int BarLayout::PercentColumn() const { return Cells() + 4; }

int Percentage(uint64_t k, uint64_t count) {
  double share = static_cast<double>(k) / static_cast<double>(count) * 100.0;
  return static_cast<int>(std::floor(share + 0.5));
}

void FailContradiction(Context& ctx, uint64_t k, const std::string& why) {
  const std::string path = ctx.files.Map(kJournalName, Op::kRead, Place::kJournal);
  FailureStop(ctx.console, kErrorShortRead, Op::kRead, Place::kJournal,
              std::string("tallyrn: read \"") + kJournalName + "\" (" + EscapeUnsafeBytes(path) + "): record " +
                  std::to_string(k) +
                  " " + why + "; " + kJournalRemedy);
}

void RunRosterPass(Context& ctx, RunState& state, Night& night, OpenFile& roster) {
  // Every whole record counts; a partial record at the end is not read.
  const BarLayout bar{ctx.files.Size(roster, Place::kRoster) / ShopPlayerRec::kSize};
  const JournalDay* resumed = night.resumed;
  const uint64_t handled = resumed != nullptr ? resumed->HandledThrough() : 0;
  const RecordProgress* in_flight = resumed != nullptr ? resumed->InFlight() : nullptr;
  if (resumed != nullptr && (in_flight != nullptr ? in_flight->record : handled) > bar.count) {
    night.journal_refused = true;
    FailContradiction(ctx, in_flight != nullptr ? in_flight->record : handled, "is no longer in the roster");
  }
  DrawLabels(ctx, bar);
  for (uint64_t k = 1; k <= bar.count; ++k) {
    ctx.files.ReadExact(roster, (k - 1) * ShopPlayerRec::kSize, state.current.bytes.data(),
                        ShopPlayerRec::kSize, Place::kRoster);
    night.next_record = k;
    night.lock.KeepHeld();
    MarkProgress(ctx, bar, k);
    ShowRecord(ctx, state.current);
    const RecordProgress* recorded = nullptr;
    if (resumed != nullptr && resumed->progress.count(k) != 0) recorded = &resumed->progress.at(k);
    if (recorded != nullptr && recorded->handle != state.current.Handle().str()) {
      night.journal_refused = true;
      FailContradiction(ctx, k, "has another handle than the journal recorded for it");
    }
    if (k <= handled) {
      // Handled by the stopped run: shown, not settled again.
      if (recorded != nullptr && recorded->complete) ShowStage(ctx.console, "@X0AFinish!                        ");
    } else if (recorded != nullptr) {
      FinishRecordedDay(ctx, state, night, roster, *recorded);
    } else if (state.current.ShopKind() == 0) {
      ShowStage(ctx.console, "@X0ANo shop - No action.            ");
    } else if (state.current.ShopKind() == 1) {
      RunFastFoodDay(ctx, state, night, roster, k);
    }
    night.handled = k;
    night.next_record = k + 1;
    ctx.clock.WaitMs(400);
  }
}

}  // namespace tallyrn
