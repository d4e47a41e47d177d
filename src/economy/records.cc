#include "economy/records.h"

#include <algorithm>

namespace tallyrn {
namespace {

constexpr size_t SlotOffset(int i) { return 422 + WorkerSlot::kSize * static_cast<size_t>(i - 1); }

}  // namespace

WorkerSlot ShopPlayerRec::Worker(int i) const {
  WorkerSlot slot;
  std::copy_n(bytes.begin() + SlotOffset(i), WorkerSlot::kSize, slot.bytes.begin());
  return slot;
}

void ShopPlayerRec::SetWorker(int i, const WorkerSlot& slot) {
  std::copy(slot.bytes.begin(), slot.bytes.end(), bytes.begin() + SlotOffset(i));
}

DebtRecord DebtRecord::Default() {
  DebtRecord record;
  record.SetUserName("NONE");
  record.SetHandle("NONE");
  return record;
}

}  // namespace tallyrn
