// tallyrn-inspect: shows a system operator what the Vendrake module's files
// hold and what the next maintenance run would do with them. Reads only.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "inspect/command_line.h"
#include "inspect/display.h"
#include "inspect/file_kind.h"
#include "inspect/module_files.h"
#include "inspect/render.h"
#include "inspect/report.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/file_system.h"
#include "platform/names.h"
#include "platform/processes.h"

namespace {

using tallyrn::inspect::CommandLine;
using tallyrn::inspect::FileKind;

void Write(FILE* stream, const std::string& text) { std::fwrite(text.data(), 1, text.size(), stream); }

std::string CurrentDirectory() {
  std::vector<char> buffer(4096);
  if (getcwd(buffer.data(), buffer.size()) == nullptr) return ".";
  return buffer.data();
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
  FileContents file{.name = name};
  if (mapped.error != 0) {
    file.error = tallyrn::UnmappedError(mapped);
  } else {
    file = ReadPath(mapped.path, fs);
    file.name = name;
  }
  std::optional<HostPlace> host;
  if (kind == FileKind::kConfig && file.read()) {
    host = LocateHost(file, ModuleDirectoryOf(mapped.path, work_dir), env, fs);
  }
  return BuildFileReport(kind, file, host);
}

// Reports a fault of the command line on standard error, with the hint to
// --help.
int UsageFault(const std::string& what) {
  Write(stderr, "tallyrn-inspect: " + what + "\n" + tallyrn::inspect::kHelpHint + "\n");
  return tallyrn::inspect::kUsageExit;
}

// Reports an error that keeps the report from being made: on standard
// error, and with --json also as the document on standard output, so that
// a pipeline into jq fails too.
int ReportError(const CommandLine& args, const std::string& what, int exit_code) {
  Write(stderr, "tallyrn-inspect: " + what + "\n");
  if (args.json) Write(stdout, tallyrn::inspect::RenderJsonError(what, exit_code));
  return exit_code;
}

int Run(const CommandLine& args) {
  using namespace tallyrn::inspect;
  tallyrn::RealFileSystem fs;
  const tallyrn::Environment env = tallyrn::Environment::FromProcess();
  const std::string start_dir = CurrentDirectory();
  std::string work_dir = start_dir;
  if (args.directory) {
    work_dir = tallyrn::PathFrom(start_dir, *args.directory);
    // The run's own judgement of the directory, so that both exit alike.
    if (const int err = tallyrn::DirectoryErrno(work_dir, fs); err != 0) {
      const tallyrn::FileError error = tallyrn::DirectoryError(err, work_dir, fs);
      return ReportError(args, "cannot change to " + DisplayPath(*args.directory) + ": " + error.reason,
                         error.number);
    }
  }
  Report report;
  if (!args.file) {
    tallyrn::RealProcesses processes(fs);
    tallyrn::RealClock clock;
    ModuleFiles module = ReadModule(work_dir, env, fs, clock.EpochMicros());
    module.boot_micros = clock.MonotonicMicros();
    report = BuildModuleReport(module, processes);
  } else {
    tallyrn::MappedName mapped = tallyrn::MapSystemName(*args.file, start_dir, env, fs);
    std::optional<FileKind> kind = args.kind ? args.kind : DetectKind(mapped.error ? *args.file : mapped.path);
    if (!kind) {
      const std::string what = "cannot tell what " + DisplayPath(*args.file) +
                               " is from its name; give --kind roster, host, ledger or config";
      if (args.json) Write(stdout, RenderJsonError(what, kUsageExit));
      return UsageFault(what);
    }
    report = InspectFile(*args.file, mapped, *kind, work_dir, env, fs);
  }
  Write(stdout, args.json ? RenderJson(report) : RenderText(report));
  return report.ExitCode();
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine args = tallyrn::inspect::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!args.error.empty()) return UsageFault(args.error);
  if (args.help) {
    Write(stdout, tallyrn::inspect::kHelpText);
    return 0;
  }
  if (args.version) {
    Write(stdout, std::string("tallyrn-inspect ") + TALLYRN_VERSION + "\n");
    return 0;
  }
  return Run(args);
}
