// The durability promise seen from the kernel's side: the built program's
// night traced by strace, its file calls held to the rules that the seam's
// calls are held to (support/durability_promise.h). A sync the seam makes
// but that never reaches the kernel as fsync, or a file changed by a path
// around the seam, breaks it here.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/durability_promise.h"
#include "support/harness.h"
#include "support/night_module.h"
#include "support/process.h"
#include "support/traced_calls.h"

namespace tallyrn {
namespace {

namespace fs = std::filesystem;
using testing::FsCall;
using NumberedCall = testing::FaultyFileSystem::NumberedCall;

// Every call that writes, syncs or names a file; "?" where a system call
// exists on some machines only (open, creat, link, rename and unlink are
// older forms of the *at calls).
constexpr const char* kTraced =
    "trace=openat,?open,?creat,write,pwrite64,writev,pwritev,pwritev2,ftruncate,?truncate,fallocate,fsync,"
    "fdatasync,?link,linkat,?rename,renameat,renameat2,?unlink,unlinkat";

std::optional<std::string> OnPath(const std::string& name) {
  std::istringstream dirs(getenv("PATH") != nullptr ? getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string path = dir + "/" + name;
    if (!dir.empty() && access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

// The seam's kind of call for a traced one; none for a call the promise
// does not speak of.
std::optional<FsCall> SeamCall(const std::string& name) {
  static const std::map<std::string, FsCall> calls = {
      {"fsync", FsCall::kSync},         {"fdatasync", FsCall::kSync},  {"write", FsCall::kWrite},
      {"pwrite64", FsCall::kWrite},     {"writev", FsCall::kWrite},    {"pwritev", FsCall::kWrite},
      {"pwritev2", FsCall::kWrite},     {"fallocate", FsCall::kWrite}, {"ftruncate", FsCall::kTruncate},
      {"truncate", FsCall::kTruncate},  {"link", FsCall::kLink},       {"linkat", FsCall::kLink},
      {"rename", FsCall::kRename},      {"renameat", FsCall::kRename}, {"renameat2", FsCall::kRename},
      {"unlink", FsCall::kUnlink},      {"unlinkat", FsCall::kUnlink}, {"openat", FsCall::kOpen},
      {"open", FsCall::kOpen},          {"creat", FsCall::kOpen}};
  auto it = calls.find(name);
  if (it == calls.end()) return std::nullopt;
  return it->second;
}

// The traced calls that change or sync a file below `module`, as the seam
// would have numbered them: each by the path it names (a link or rename:
// its new name), the module's directory itself by its own path. `told`
// gets each one's line as strace made it, numbered as the promise's
// account numbers them.
std::vector<NumberedCall> AsSeamCalls(const std::vector<testing::TracedCall>& traced, const std::string& module,
                                      std::string* told) {
  std::vector<NumberedCall> calls;
  for (const testing::TracedCall& call : traced) {
    const std::optional<FsCall> kind = SeamCall(call.name);
    if (!kind || !call.ChangesFiles()) continue;
    const std::string& name = *kind == FsCall::kLink || *kind == FsCall::kRename ? call.second : call.target;
    calls.push_back(NumberedCall{*kind, name == "." ? module : module + "/" + name, call.creates});
    *told += "\n" + std::to_string(calls.size()) + ": " + call.Text();
  }
  return calls;
}

// The night of the durability test of the seam, played by the built program
// under strace: with and without a ledger to begin with.
class KernelSync : public ::testing::TestWithParam<bool> {};

TEST_P(KernelSync, EachChangeIsFsyncedBeforeTheJournalGoesOnAndTheJournalAheadOfIt) {
  const std::optional<std::string> strace = OnPath("strace");
  if (!strace) GTEST_SKIP() << "strace not found (Debian: strace): the night's calls cannot be traced";
  const testing::ProcessResult probe =
      testing::RunProcess(*strace, {"-qq", "-o", "/dev/null", "-e", "trace=none", "/bin/true"}, "/");
  if (probe.exit_code != 0) GTEST_SKIP() << "strace cannot trace here (ptrace refused?): " << probe.err;

  testing::RunHarness run;  // only its module directory: the night is the built program's
  testing::MakeNightModule(run, GetParam());
  fs::copy_file(TALLYRN_BINARY, run / "tallyrn", fs::copy_options::overwrite_existing);
  // strace names each descriptor's file by its path with links resolved.
  const std::string module = fs::canonical(run.dir.path()).string();
  testing::TempDir logs;
  const std::string log = (logs / "night.trace").string();
  // A sanitizer build's leak check cannot run under ptrace.
  const char* asan = getenv("ASAN_OPTIONS");
  const std::string asan_options = std::string(asan != nullptr ? asan : "") + (asan != nullptr ? ":" : "") +
                                   "detect_leaks=0";
  const testing::ProcessResult night =
      testing::RunProcess(*strace, {"-f", "-qq", "-y", "-o", log, "-e", kTraced, module + "/tallyrn"}, module,
                          {{"ASAN_OPTIONS", asan_options}});
  ASSERT_EQ(night.exit_code, 0) << night.out << night.err;

  std::string told;
  const std::vector<NumberedCall> calls =
      AsSeamCalls(testing::ParseTrace(testing::ReadBytes(log), module), module, &told);
  std::set<std::string> synced;
  for (const NumberedCall& call : calls) {
    if (call.call == FsCall::kSync) synced.insert(call.path.substr(module.size()));
  }
  // Every kind of file the night changes, and the directories it names
  // files in, reached the disk at least once.
  for (const char* file : {"/DATA/TALLYRN.JNL", "/LASTTIME.DAT", "/DATA/PLAYER.DAT", "/HOST/player.dat",
                           "/HOST/Mail0.DAT", "/DATA", "/HOST"}) {
    EXPECT_EQ(synced.count(file), 1u) << file << " never fsynced; fsynced: " << ::testing::PrintToString(synced);
  }
  EXPECT_EQ(testing::BrokenPromises(calls, module), "") << "the calls:" << told;
}

INSTANTIATE_TEST_SUITE_P(Ledger, KernelSync, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithALedger" : "WithoutALedger";
                         });

}  // namespace
}  // namespace tallyrn
