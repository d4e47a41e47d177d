#pragma once

#include <array>
#include <cstdint>

#include "platform/coding.h"

namespace tallyrn {

// One of the 20 worker slots of a shop: 31 bytes. Bytes 0 to 21 and 29
// belong to the module's other programs and are carried unchanged.
struct WorkerSlot {
  static constexpr size_t kSize = 31;
  std::array<uint8_t, kSize> bytes{};

  int32_t Wage() const { return GetI32(&bytes[22]); }
  uint8_t FactorA() const { return bytes[26]; }
  uint8_t FactorB() const { return bytes[27]; }
  uint8_t FactorC() const { return bytes[28]; }
  uint8_t WorkerKind() const { return bytes[30]; }

  void SetWage(int32_t v) { PutI32(&bytes[22], v); }
  void SetFactorA(uint8_t v) { bytes[26] = v; }
  void SetFactorB(uint8_t v) { bytes[27] = v; }
  void SetFactorC(uint8_t v) { bytes[28] = v; }
  void SetWorkerKind(uint8_t v) { bytes[30] = v; }
};

// A record of the roster DATA\PLAYER.DAT, held as its 1042-byte image so
// that every byte the run does not change is written back as read.
struct ShopPlayerRec {
  static constexpr size_t kSize = 1042;
  static constexpr int kWorkerSlots = 20;
  std::array<uint8_t, kSize> bytes{};

  CountedString Handle() const { return GetCounted(&bytes[0], 80); }
  CountedString UserName() const { return GetCounted(&bytes[81], 80); }
  bool HasShop() const { return bytes[162] != 0; }
  CountedString ShopName() const { return GetCounted(&bytes[163], 255); }
  uint8_t ShopKind() const { return bytes[419]; }
  uint16_t DayCount() const { return GetU16(&bytes[420]); }
  // Slot `i` from 1 to 20.
  WorkerSlot Worker(int i) const;

  void SetHandle(const CountedString& s) { PutCounted(&bytes[0], 80, s); }
  void SetUserName(const CountedString& s) { PutCounted(&bytes[81], 80, s); }
  void SetHasShop(uint8_t v) { bytes[162] = v; }
  void SetShopName(const CountedString& s) { PutCounted(&bytes[163], 255, s); }
  void SetShopKind(uint8_t v) { bytes[419] = v; }
  void SetDayCount(uint16_t v) { PutU16(&bytes[420], v); }
  void SetWorker(int i, const WorkerSlot& slot);
};

// The name of a shop kind on the status screen: "None", "Fast-Food", or
// "Unknown (n)" for a kind the module does not settle.
CountedString ShopKindName(uint8_t kind);

// Whether the record's shop is a Fast-Food shop (ShopKind 1), the only kind
// whose day is settled.
inline bool IsFastFood(const ShopPlayerRec& shop) { return shop.ShopKind() == 1; }

// A record of the debt ledger DATA\MINUS.DAT: 168 bytes, name before handle.
struct DebtRecord {
  static constexpr size_t kSize = 168;
  std::array<uint8_t, kSize> bytes{};

  CountedString UserName() const { return GetCounted(&bytes[0], 80); }
  CountedString Handle() const { return GetCounted(&bytes[81], 80); }
  int32_t Amount() const { return GetI32(&bytes[162]); }
  uint16_t Carried() const { return GetU16(&bytes[166]); }

  void SetUserName(const CountedString& s) { PutCounted(&bytes[0], 80, s); }
  void SetHandle(const CountedString& s) { PutCounted(&bytes[81], 80, s); }
  void SetAmount(int32_t v) { PutI32(&bytes[162], v); }
  void SetCarried(uint16_t v) { PutU16(&bytes[166], v); }

  // "NONE" in both strings, amount 0, carried 0.
  static DebtRecord Default();
};

}  // namespace tallyrn
