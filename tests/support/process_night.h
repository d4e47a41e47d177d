#pragma once

#include <filesystem>
#include <string>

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

}  // namespace tallyrn::testing
