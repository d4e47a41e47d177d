// The day's own work beside the prescribed waits (at least 0.5 s a record):
// a roster of 255 Fast-Food shops against a host player file of 300 and of
// 5000 records with a mail file each, with a clock that does not sleep.
// Reports the file-system calls and the directory scans made per shop.

#include <benchmark/benchmark.h>

#include <memory>

#include "platform/console.h"
#include "platform/platform.h"
#include "run/program.h"
#include "run/shop_config.h"
#include "support/fake_clock.h"
#include "support/faulty_file_system.h"
#include "support/harness.h"
#include "support/module.h"
#include "support/scripted_random.h"

namespace tallyrn {
namespace {

// Counts the calls that reach the file system.
class CountingFileSystem : public RealFileSystem {
 public:
  int64_t calls = 0;
  int64_t scans = 0;
  int Open(const std::string& p, int f, mode_t m) override { ++calls; return RealFileSystem::Open(p, f, m); }
  ssize_t ReadAt(int fd, void* b, size_t n, off_t o) override { ++calls; return RealFileSystem::ReadAt(fd, b, n, o); }
  ssize_t WriteAt(int fd, const void* b, size_t n, off_t o) override { ++calls; return RealFileSystem::WriteAt(fd, b, n, o); }
  int StatPath(const std::string& p, struct stat* st) override { ++calls; return RealFileSystem::StatPath(p, st); }
  int ListMatchesIgnoringCase(const std::string& d, const std::string& n, std::vector<std::string>* f) override {
    ++calls;
    ++scans;
    return RealFileSystem::ListMatchesIgnoringCase(d, n, f);
  }
};

constexpr int kShops = 255;

// A module of 255 Fast-Food shops whose host game has `host_players`
// players, each with a mail file.
void MakeModule(const testing::TempDir& dir, int host_players) {
  std::filesystem::create_directories(dir / "DATA");
  std::filesystem::create_directories(dir / "HOST");
  testing::WriteBytes(dir / "tallyrn", "");
  ShopConfig config;
  config.SetGamePath("HOST\\");
  testing::WriteBytes(dir / "DATA" / "SHOP.CFG", ImageOf(config));
  std::vector<ShopPlayerRec> roster;
  std::vector<HostPlayerRec> hosts;
  for (int i = 0; i < host_players; ++i) {
    hosts.push_back(testing::MakeHost("player" + std::to_string(i), 100, 0));
    testing::WriteBytes(dir / "HOST" / ("MAIL" + std::to_string(i) + ".DAT"), "\r\n");
  }
  for (int i = 0; i < kShops; ++i) {
    roster.push_back(testing::MakeShop("Player" + std::to_string(i * host_players / kShops), "n", 1));
  }
  testing::WriteBytes(dir / "DATA" / "PLAYER.DAT", ImageOf(roster));
  testing::WriteBytes(dir / "HOST" / "player.dat", ImageOf(hosts));
}

void BM_DayOf255Shops(benchmark::State& state) {
  int64_t calls = 0;
  int64_t scans = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<testing::TempDir>();
    MakeModule(*dir, static_cast<int>(state.range(0)));
    CountingFileSystem fs;
    testing::FakeClock clock;
    testing::ScriptedRandom random;
    testing::TestBreak operator_break;
    Console console(operator_break);
    Platform platform{console, fs, clock, random, Environment{}, dir->path().string()};
    state.ResumeTiming();
    Outcome outcome = RunProgram({}, platform);
    state.PauseTiming();
    if (outcome.exit_code != 0) state.SkipWithError(outcome.detail.c_str());
    calls = fs.calls;
    scans = fs.scans;
    dir.reset();  // removing the module is no part of the day
    state.ResumeTiming();
  }
  state.counters["fs_calls_per_shop"] = static_cast<double>(calls) / kShops;
  state.counters["directory_scans_per_shop"] = static_cast<double>(scans) / kShops;
}
BENCHMARK(BM_DayOf255Shops)->Arg(300)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tallyrn

BENCHMARK_MAIN();
