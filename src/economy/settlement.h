#pragma once

#include <cstdint>

#include "base/counted_string.h"
#include "economy/records.h"
#include "hostgame/host_player.h"
#include "hostgame/host_records.h"

namespace tallyrn {

struct Context;

// The amounts of one shop's day.
struct DayTally {
  int32_t Earned = 0;       // the day's takings
  int32_t Costs = 0;        // the day's outgoings
  int32_t Debt = 0;         // what neither bank nor gold covered
  int32_t EarnedShown = 0;  // Earned before payment, for the mail
  int32_t CostsShown = 0;   // Costs before payment, for the mail
  int32_t OldBank = 0;      // Bank before the takings were paid in
  int32_t OldGold = 0;      // Gold before payment
};

// The working records of the Fast-Food day being settled.
struct ShopDay {
  HostPlayerRec host;     // the owner's host record, settled
  HostPlayerRec found;    // the same record as found, before the settlement
  uint32_t host_index = 0;  // its position in the host player file (its mail file)
  HostMatches matches;      // every record of the owner's name, while the file is unchanged
  DayTally tally;
};

// The day of a Fast-Food shop up to its payment: raises DayCount, finds the
// owner in the host player file, and when found works out and pays the day
// (TallyShopDay). Returns whether the owner was found; when not, nothing
// more of the day is done.
bool SettleShopDay(Context& ctx, const CountedString& game_path, ShopPlayerRec& shop, ShopDay& day);

// Takings and costs of the day from DayCount, the workers and the stock,
// with the stage texts and running amounts on the status screen, and their
// payment from `host`'s bank, then gold. The random draws come in a fixed
// order. Costs and payment are worked out in 64 bits and stored kept within
// the signed 32-bit range.
void TallyShopDay(Context& ctx, const ShopPlayerRec& shop, HostPlayerRec& host, DayTally& tally);

}  // namespace tallyrn
