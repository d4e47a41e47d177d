#pragma once

#include <cstdint>

#include "economy/records.h"
#include "hostgame/host_player.h"
#include "hostgame/host_records.h"

namespace tallyrn {

class Console;
struct Context;
class Random;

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
  DayTally tally;
};

// What the day's calculation shows as it goes.
class TallyDisplay {
 public:
  virtual ~TallyDisplay() = default;
  // Shows the stage the calculation has reached; `text` is the stage
  // line's text, its colour code and padding included.
  virtual void Stage(const char* text) = 0;
  // Shows the takings and costs so far.
  virtual void RunningAmounts(int64_t earned, int64_t costs) = 0;
};

// The calculation shown on the status screen: the stage line, and the
// running amounts kept in range on rows 12 and 13.
class StatusScreenTally : public TallyDisplay {
 public:
  explicit StatusScreenTally(Console& console) : console_(console) {}
  void Stage(const char* text) override;
  void RunningAmounts(int64_t earned, int64_t costs) override;

 private:
  Console& console_;
};

// Carries a Fast-Food shop's day up to its payment: raises DayCount, finds
// the owner in the host player file through the day's session `host`
// (which keeps what the look-up found, and may keep the file's lock, for
// the day's change), and when found works out and pays the day
// (TallyShopDay, shown on the status screen). Returns whether the owner was
// found; when not, nothing more of the day is done.
bool SettleShopDay(Context& ctx, HostFileSession& host, ShopPlayerRec& shop, ShopDay& day);

// Works out the day's takings and costs from DayCount, the workers and the
// stock, and pays the costs from `host`'s bank, then its gold. The random
// draws come in a fixed order. Costs and payment are worked out in 64 bits
// and stored kept within the signed 32-bit range.
DayTally TallyShopDay(const ShopPlayerRec& shop, HostPlayerRec& host, Random& random, TallyDisplay& display);

}  // namespace tallyrn
