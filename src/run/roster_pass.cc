#include "run/roster_pass.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/text.h"
#include "economy/records.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/context.h"
#include "platform/deferred_work.h"
#include "platform/files.h"
#include "run/fast_food_day.h"
#include "run/journal.h"
#include "run/run_lock.h"
#include "screen/status_fields.h"
#include "screen/writers.h"

namespace tallyrn {
namespace {

constexpr int kMaxBarCells = 73;

void DrawLabels(RunContext& ctx, const BarLayout& bar) {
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

void MarkProgress(RunContext& ctx, const BarLayout& bar, uint64_t k) {
  Console& console = ctx.console;
  console.GotoXY(bar.ColumnOf(k), 3);
  WriteCoded(console, "@X02\xB1");
  ctx.clock.WaitMs(100);
  console.GotoXY(console.WhereX() - 1, console.WhereY());
  WriteCoded(console, "@X02\xB2");
  console.GotoXY(bar.PercentColumn(), 3);
  WriteCoded(console, IntToStr(Percentage(k, bar.count)) + "%");
}

void ShowRecord(RunContext& ctx, const ShopPlayerRec& rec) {
  WriteCodedAt(ctx.console, kValueColumn, 5, ValueLine(rec.Handle()));
  WriteCodedAt(ctx.console, kValueColumn, 6, ValueLine(rec.UserName()));
  WriteCodedAt(ctx.console, kValueColumn, 7, rec.HasShop() ? "@X0AYep!" : "@X0ANop.");
  WriteCodedAt(ctx.console, kValueColumn, 8, ValueLine(rec.ShopName()));
  WriteCodedAt(ctx.console, kValueColumn, 9, ValueLine(ShopKindName(rec.ShopKind())));
}

// Handles roster record k, read into `night.records.current`. A record the
// night's earlier runs handled (through `handled_through`) is shown, one
// whose day they left under way is finished, and a Fast-Food shop's day is
// carried out. Returns whether a day it ran was stored; none when it ran
// none.
std::optional<bool> HandleRecord(NightState& night, const JournalDay& earlier, uint64_t k,
                                 uint64_t handled_through) {
  const auto journaled = earlier.progress.find(k);
  const RecordProgress* recorded = journaled != earlier.progress.end() ? &journaled->second : nullptr;
  if (k <= handled_through) {
    // The stopped run handled this record: it is shown, not settled again.
    if (recorded != nullptr && recorded->complete) ShowStage(night.ctx.console, "@X0AFinish!                        ");
  } else if (recorded != nullptr) {
    FinishDay(night, *recorded, true);
    return true;
  } else if (night.records.current.ShopKind() == 0) {
    ShowStage(night.ctx.console, "@X0ANo shop - No action.            ");
  } else if (IsFastFood(night.records.current)) {
    return RunFastFoodDay(night, k);
  }
  return std::nullopt;
}

}  // namespace

int BarLayout::Cells() const { return static_cast<int>(std::min<uint64_t>(count, kMaxBarCells)); }

// The bar starts at column 3. Up to 73 records get a cell each; beyond that the share is rounded
// up, so record 1 already marks a cell: of 146 records, 1 and 2 give column 3, and 146 gives
// column 75.
int BarLayout::ColumnOf(uint64_t k) const {
  if (count <= kMaxBarCells) return static_cast<int>(k) + 2;
  return static_cast<int>((kMaxBarCells * k + count - 1) / count) + 2;
}

int BarLayout::PercentColumn() const { return Cells() + 4; }

// Rounds half up: 2 of 3 gives 67. `count` must not be zero, which the pass ensures by calling
// this only from inside its loop.
int Percentage(uint64_t k, uint64_t count) {
  double share = static_cast<double>(k) / static_cast<double>(count) * 100.0;
  return static_cast<int>(std::floor(share + 0.5));
}

void RunRosterPass(NightState& night, const JournalDay& earlier) {
  // Every whole record counts, as the start counted them; a partial record
  // at the end is not read.
  const BarLayout bar{night.roster_count};
  // The start's decision saw to it that every record the journal holds for
  // today's resumed night is still in the roster, and that each it holds
  // has the handle the journal recorded; an earlier date's night may have
  // lost records at the end, which the pass does not reach.
  const uint64_t handled_through = earlier.HandledThrough();
  DrawLabels(night.ctx, bar);
  DeferredWork left;
  const DeferredWorkKept kept(night.ctx, left);
  for (uint64_t k = 1; k <= bar.count; ++k) {
    night.ctx.files.ReadExact(night.roster, (k - 1) * ShopPlayerRec::kSize, night.records.current.bytes.data(),
                              ShopPlayerRec::kSize, Place::kRoster);
    night.next_record = k;
    night.lock.KeepHeld();
    MarkProgress(night.ctx, bar, k);
    ShowRecord(night.ctx, night.records.current);
    const std::optional<bool> day_stored = HandleRecord(night, earlier, k, handled_through);
    // The pause after the record begins with what its changes left.
    const int64_t pause = night.ctx.clock.MonotonicMicros();
    EndDay(night, left, day_stored);
    night.handled = k;
    night.next_record = k + 1;
    night.ctx.clock.WaitMsSince(400, pause);
  }
}

}  // namespace tallyrn
