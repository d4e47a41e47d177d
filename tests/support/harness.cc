#include "support/harness.h"

#include "platform/platform.h"
#include "platform/transcript.h"

namespace tallyrn::testing {

RunHarness::RunHarness() {
  WriteBytes(dir / "tallyrn", "");
  std::filesystem::create_directory(dir / "DATA");
}

Outcome RunHarness::Run(const std::vector<std::string>& args) {
  Platform platform{console, fs, clock, random, env, dir.path().string()};
  return RunProgram(args, platform);
}

std::string RunHarness::Transcript() const { return RenderTranscript(console.Cells()); }

std::string RunHarness::Row(int row) const { return Text(1, row, kScreenColumns); }

std::string RunHarness::Text(int column, int row, int n) const {
  std::string text;
  for (int i = 0; i < n; ++i) text += static_cast<char>(console.Cells()[(row - 1) * kScreenColumns + column - 1 + i].ch);
  return text;
}

void RunHarness::WriteRoster(const std::vector<ShopPlayerRec>& records) {
  WriteBytes(dir / "DATA" / "PLAYER.DAT", Image(records));
}

}  // namespace tallyrn::testing
