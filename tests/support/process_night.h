#pragma once

#include <filesystem>
#include <string>

#include "support/nodes.h"

namespace tallyrn::testing {

// A module directory for the built program: DATA, HOST, the program itself
// and a SHOP.CFG that names HOST\ as the host game's directory.
void MakeBuiltProgramModule(const std::filesystem::path& dir);

// The night the tests of the built program play: `shops` Fast-Food shops
// (six unless told) whose DayCounts are 0, 1, 2 ..., the odd ones with
// nothing to pay with (they run into debt), every third with a mail file
// already; the program copied in as "tallyrn", GamePath "HOST\". The night's
// waits alone last half a second a shop: 3 s for six.
inline constexpr int kProcessNightShops = 6;
void MakeProcessNight(const std::filesystem::path& dir, int shops = kProcessNightShops);
// A night long enough (10 s of waits) for a start that must watch the lock's
// refreshes to meet it under way, however loaded the machine.
inline constexpr int kLongProcessNightShops = 20;

// Every shop of that night (as many as its roster holds) was settled exactly
// once: its DayCount raised once, one statement mailed that agrees with the
// host record and with the ledger. `name` labels the failures.
void ExpectProcessNightSettledOnce(const std::filesystem::path& dir, const std::string& name);

// A night started on this machine through `first` (the module's directory
// `module`, or a mount of it) is held up in one of its waits (stopped, as a
// paused machine or a hung mount holds it) for longer than its lock's
// breaking age, and `second` starts through `second_dir`. Where `second`
// is this machine, it is refused at first, naming the night as stopped;
// elsewhere it watches the lock. Once the lock's refreshes have stopped for
// the breaking age, it takes the night over; the held-up night, let go on
// meanwhile, stops with `lock_lost` before its next change, and every shop
// is settled once. `name` labels the failures.
void ExpectHeldUpNightTakenOver(const std::filesystem::path& module, const std::filesystem::path& first,
                                const Starter& second, const std::filesystem::path& second_dir,
                                const std::string& name);

}  // namespace tallyrn::testing
