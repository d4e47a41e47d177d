// tallyrn-inspect: shows a system operator what the Vendrake module's files
// hold and what the next maintenance run would do with them. Reads only.

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "inspect/file_kind.h"
#include "inspect/module_files.h"
#include "inspect/render.h"
#include "inspect/report.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/file_system.h"
#include "platform/names.h"

namespace {

using tallyrn::inspect::FileKind;

constexpr int kUsageError = 1;

const char kUsage[] =
    "Usage: tallyrn-inspect [-C DIR] [--json] [--kind KIND] [FILE]\n"
    "Shows what the Vendrake module's files hold and what the maintenance run\n"
    "would do with them, without changing anything. Without FILE it reports on\n"
    "the module in the current directory (or DIR); with FILE on that file alone.\n"
    "\n"
    "  -C DIR       change to DIR first\n"
    "  --json       write the report as one JSON document\n"
    "  --kind KIND  read FILE as roster, host, ledger or config, whatever its name\n"
    "  --help       show this help and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "Exit codes: 0 nothing wrong; 1 problems found (listed) or a bad command\n"
    "line; otherwise the error number with which the run would stop on a file\n"
    "that cannot be read.\n";

struct Arguments {
  bool help = false;
  bool version = false;
  bool json = false;
  std::string directory;
  std::optional<FileKind> kind;
  std::string file;
  std::string error;  // what is wrong with the command line
};

Arguments ParseArguments(const std::vector<std::string>& args) {
  Arguments parsed;
  for (size_t i = 0; i < args.size() && parsed.error.empty(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--help") parsed.help = true;
    else if (arg == "--version") parsed.version = true;
    else if (arg == "--json") parsed.json = true;
    else if (arg == "-C" && has_value) parsed.directory = args[++i];
    else if (arg == "--kind" && has_value) {
      parsed.kind = tallyrn::inspect::ParseKind(args[++i]);
      if (!parsed.kind) parsed.error = "unknown kind \"" + args[i] + "\"";
    } else if (arg.empty() || arg[0] == '-' || !parsed.file.empty()) {
      parsed.error = "unexpected argument \"" + arg + "\"";
    } else {
      parsed.file = arg;
    }
  }
  if (parsed.error.empty() && parsed.kind && parsed.file.empty()) parsed.error = "--kind needs a FILE";
  return parsed;
}

void Write(FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

std::string CurrentDirectory() {
  std::vector<char> buffer(4096);
  if (getcwd(buffer.data(), buffer.size()) == nullptr) return ".";
  return buffer.data();
}

int64_t NowMicros() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

// The module directory a file belongs to: the parent of its DATA
// directory, or `work_dir` for a file elsewhere.
std::string ModuleDirectoryOf(const std::string& path, const std::string& work_dir) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return work_dir;
  const std::string dir = path.substr(0, slash);
  size_t parent = dir.find_last_of('/');
  if (parent == std::string::npos) return work_dir;
  if (!tallyrn::EqualsIgnoringCase(dir.substr(parent + 1), "DATA")) return work_dir;
  return parent == 0 ? "/" : dir.substr(0, parent);
}

// The report on the one file `name`, which maps to `mapped`, read as `kind`.
tallyrn::inspect::Report InspectFile(const std::string& name, const tallyrn::MappedName& mapped,
                                     FileKind kind, const std::string& work_dir,
                                     const tallyrn::Environment& env, tallyrn::FileSystem& fs) {
  using namespace tallyrn::inspect;
  FileContents file{.name = name, .error = mapped.error, .reason = mapped.problem};
  if (mapped.error == 0) {
    file = ReadPath(mapped.path, fs);
    file.name = name;
  }
  std::optional<HostPlace> host;
  if (kind == FileKind::kConfig && file.read()) {
    host = LocateHost(file, ModuleDirectoryOf(mapped.path, work_dir), env, fs);
  }
  return BuildFileReport(kind, file, host);
}

int Run(const Arguments& args) {
  using namespace tallyrn::inspect;
  tallyrn::RealFileSystem fs;
  const tallyrn::Environment env = tallyrn::Environment::FromProcess();
  std::string work_dir = CurrentDirectory();
  if (!args.directory.empty()) {
    work_dir = args.directory[0] == '/' ? args.directory : work_dir + "/" + args.directory;
    struct stat st;
    int rc = fs.StatPath(work_dir, &st);
    if (rc == 0 && !S_ISDIR(st.st_mode)) rc = -ENOTDIR;
    if (rc < 0) {
      Write(stderr, "tallyrn-inspect: cannot change to " + args.directory + ": " +
                        tallyrn::SystemErrorText(-rc) + "\n");
      return tallyrn::TranslateFileError(-rc, tallyrn::Direction::kOther, work_dir, fs).number;
    }
  }
  Report report;
  if (args.file.empty()) {
    report = BuildModuleReport(ReadModule(work_dir, env, fs, NowMicros()));
  } else {
    tallyrn::MappedName mapped = tallyrn::MapSystemName(args.file, work_dir, env, fs);
    std::optional<FileKind> kind = args.kind ? args.kind : DetectKind(mapped.error ? args.file : mapped.path);
    if (!kind) {
      Write(stderr, "tallyrn-inspect: cannot tell what " + args.file +
                        " is from its name; give --kind roster, host, ledger or config\n");
      return kUsageError;
    }
    report = InspectFile(args.file, mapped, *kind, work_dir, env, fs);
  }
  Write(stdout, args.json ? RenderJson(report) : RenderText(report));
  return report.ExitCode();
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments args = ParseArguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!args.error.empty()) {
    Write(stderr, "tallyrn-inspect: " + args.error + "\n" + kUsage);
    return kUsageError;
  }
  if (args.help) {
    Write(stdout, kUsage);
    return 0;
  }
  if (args.version) {
    Write(stdout, std::string("tallyrn-inspect ") + TALLYRN_VERSION + "\n");
    return 0;
  }
  return Run(args);
}
