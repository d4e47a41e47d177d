// Fuzz target: the whole run in process, as the test harness runs it, over a
// module made from the input (module_input.h), on the fake clock (no real
// waits) with the input's random draws and failing file calls. A run that
// breaks a rule of run_checks.h aborts, naming the rule.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "module_input.h"
#include "module_setup.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "run/program.h"
#include "run/start_decision.h"
#include "run_checks.h"
#include "screen/transcript.h"
#include "support/harness.h"

namespace {

using tallyrn::testing::FaultyFileSystem;
using tallyrn::testing::FsCall;

// The run's draws: four bytes of the input each, modulo the bound; 0 once
// the bytes run out.
class InputRandom : public tallyrn::Random {
 public:
  explicit InputRandom(const std::string& bytes) : bytes_(bytes) {}
  void Seed(uint32_t) override {}
  int32_t Draw(int32_t n) override {
    if (at_ + 4 > bytes_.size()) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes_[at_ + i]);
    at_ += 4;
    return static_cast<int32_t>(v % static_cast<uint32_t>(n));
  }

 private:
  const std::string& bytes_;
  size_t at_ = 0;
};

// Up to two failing calls, four bytes each: the call, the end of the path
// it fails on, the errno, and how many such calls go through first (low
// three bits; bit 3 makes a failing write put half its bytes).
void AddFaults(const std::string& encoded, FaultyFileSystem& fs) {
  static const FsCall kCalls[] = {FsCall::kOpen,  FsCall::kRead,   FsCall::kWrite, FsCall::kTruncate,
                                  FsCall::kSync,  FsCall::kClose,  FsCall::kUnlink, FsCall::kStat,
                                  FsCall::kList,  FsCall::kLink};
  static const char* const kSuffixes[] = {"",          "PLAYER.DAT", "player.dat",   "MINUS.DAT", "Minus.DAT",
                                          ".DAT",      "LASTTIME.DAT", "SHOP.CFG",   "Temp.IGM",  "$$SHOP$$.TMP",
                                          "Player.DaX", "MINUS.DAX",  "$$SHOP$$.TMX", "Temp.IGX",  "X",
                                          "Mail1.DAT", "HOST",       "DATA"};
  static const int kErrors[] = {ENOSPC, EIO,    EACCES, ENOENT, EMFILE,  EROFS,  EDQUOT,
                                EFBIG,  EPERM,  ENOTDIR, EISDIR, EINVAL, EBADF, ENAMETOOLONG};
  bool on_write_path = false;
  for (size_t i = 0; i + 4 <= encoded.size() && fs.faults.size() < 2; i += 4) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(encoded[i + k]); };
    const FsCall call = kCalls[b(0) % std::size(kCalls)];
    // Putting a file back after a failed write is best effort: a second
    // failure on that way may leave it half written, which the rules allow
    // nowhere. One failure there at a time.
    const bool write_path = call == FsCall::kWrite || call == FsCall::kTruncate || call == FsCall::kSync;
    if (write_path && on_write_path) continue;
    on_write_path = on_write_path || write_path;
    fs.faults.push_back(FaultyFileSystem::Fault{call, kSuffixes[b(1) % std::size(kSuffixes)],
                                                kErrors[b(2) % std::size(kErrors)], b(3) & 7,
                                                call == FsCall::kWrite && (b(3) & 8) != 0});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tallyrn;
  const fuzz::ModuleInput input = fuzz::Decode(data, size);
  testing::TestPlatform platform;  // a fresh temporary directory
  const fuzz::Layout layout = fuzz::LayOut(input, platform.dir.path(), platform.clock.today);
  const fuzz::Snapshot before = fuzz::TakeSnapshot(layout.root);

  AddFaults(input.faults, platform.fs);
  InputRandom random(input.random);
  const int break_at = input.Get(fuzz::kBreakAtWait);
  int waits = 0;
  platform.clock.on_wait = [&](int) {
    if (++waits == break_at) platform.operator_break.pressed = true;
  };
  Platform run{platform.console, platform.fs, platform.clock, random, platform.processes, layout.env, layout.root.string()};
  fuzz::RunFacts facts;
  facts.outcome = RunProgram({}, run);
  facts.break_pressed = platform.operator_break.pressed;
  facts.faults = !platform.fs.faults.empty();
  facts.today_stamp = DateStamp(platform.clock.today).str();

  const std::string broken =
      fuzz::BrokenRule(layout, before, fuzz::TakeSnapshot(layout.root), platform.console.Cells(), facts);
  // For looking at what an input does: TALLYRN_FUZZ_VERBOSE=1 shows every run's end.
  if (std::getenv("TALLYRN_FUZZ_VERBOSE") != nullptr) {
    std::fprintf(stderr, "exit code %d; detail: %s\n%s", facts.outcome.exit_code, facts.outcome.detail.c_str(),
                 RenderTranscript(platform.console.Cells()).c_str());
  }
  if (!broken.empty()) {
    std::fprintf(stderr, "\ntallyrn fuzz: the run broke a rule: %s\nexit code %d; detail: %s\nscreen:\n%s\n",
                 broken.c_str(), facts.outcome.exit_code, facts.outcome.detail.c_str(),
                 RenderTranscript(platform.console.Cells()).c_str());
    std::abort();
  }
  return 0;
}
