/*
 * Builds the doubles that tests run the program over and passes them to it in-process. Run() steps
 * the fake process id and hands over to RunWith(), which gathers them into one Platform for
 * RunProgram(). The doubles outlive a run, so a later run finds the files and the clock as an
 * earlier one left them.
 */
#include "support/harness.h"

#include "platform/platform.h"
#include "screen/transcript.h"

namespace tallyrn::testing {

TestPlatform::TestPlatform() {
  std::filesystem::create_directory(dir / "DATA");
  // A wait for a directory's change passes on the test's clock, where the
  // programs a test plays act.
  fs.instead_of_waiting = [this](int timeout_ms) { clock.Pass(timeout_ms); };
}

std::string TestPlatform::Text(int column, int row, int n) const {
  std::string text;
  // Columns and rows count from 1, cells from 0: with 80 columns, column 3 of row 2 is cell 82.
  for (int i = 0; i < n; ++i) text += static_cast<char>(console.Cells()[(row - 1) * kScreenColumns + column - 1 + i].ch);
  return text;
}

RunHarness::RunHarness() { WriteBytes(dir / "tallyrn", ""); }

Outcome RunHarness::Run(const std::vector<std::string>& args) {
  // Stepped before the run: the first is process 1001, which the second, 1002, finds gone unless
  // the test lists it as running or stopped.
  processes.NextRun();
  return RunWith(processes, args);
}

Outcome RunHarness::RunWith(Processes& machine, const std::vector<std::string>& args) {
  Platform platform{console, fs, clock, random, machine, env, dir.path().string(), record_fd, program_path,
                    processes.self.pid};
  return RunProgram(args, platform);
}

std::string RunHarness::Transcript() const { return RenderTranscript(console.Cells()); }


void RunHarness::WriteHost(const std::vector<HostPlayerRec>& records) {
  WriteBytes(dir / "player.dat", ImageOf(records));
}

TestContext::TestContext() : files(fs, console, Environment{}, dir.path().string()) {}

HostPlayerRec MakeHost(const std::string& name, int32_t gold, int32_t bank, uint32_t noise_seed) {
  HostPlayerRec rec;
  if (noise_seed != 0) FillNoise(rec.bytes, noise_seed);
  rec.SetName(name);
  rec.SetGold(gold);
  rec.SetBank(bank);
  return rec;
}

void RunHarness::WriteRoster(const std::vector<ShopPlayerRec>& records) {
  WriteBytes(dir / "DATA" / "PLAYER.DAT", ImageOf(records));
}

}  // namespace tallyrn::testing
