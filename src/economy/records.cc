/*
 * Copies worker slots in and out of a shop's byte image, and supplies shop kind names and the
 * default debt record.
 */
#include "economy/records.h"

#include <algorithm>
#include <string>

namespace tallyrn {
namespace {

// Slots count from 1: slot 1 starts at 422, just past DayCount, and slot 20 at 1011, ending
// exactly at byte 1042.
constexpr size_t SlotOffset(int i) { return 422 + WorkerSlot::kSize * static_cast<size_t>(i - 1); }

}  // namespace

// The slot is a copy, so edits reach the shop only through SetWorker.
WorkerSlot ShopPlayerRec::Worker(int i) const {
  WorkerSlot slot;
  std::copy_n(bytes.begin() + SlotOffset(i), WorkerSlot::kSize, slot.bytes.begin());
  return slot;
}

void ShopPlayerRec::SetWorker(int i, const WorkerSlot& slot) {
  std::copy(slot.bytes.begin(), slot.bytes.end(), bytes.begin() + SlotOffset(i));
}

CountedString ShopKindName(uint8_t kind) {
  if (kind == 0) return "None";
  if (kind == 1) return "Fast-Food";
  return CountedString("Unknown (" + std::to_string(kind) + ")");
}

DebtRecord DebtRecord::Default() {
  // Amount and Carried are 0 because the image starts zeroed.
  DebtRecord record;
  record.SetUserName("NONE");
  record.SetHandle("NONE");
  return record;
}

}  // namespace tallyrn
