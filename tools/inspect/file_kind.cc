/*
 * Tells the kinds of module file apart by path text alone, without opening anything, and turns
 * kinds into names and back. ParseKind compares against KindName, so the two cannot disagree on a
 * spelling.
 */
#include "inspect/file_kind.h"

#include <filesystem>

#include "platform/names.h"

namespace tallyrn::inspect {
namespace {

// ParseKind finds only the kinds listed here.
constexpr FileKind kKinds[] = {FileKind::kRoster, FileKind::kHost, FileKind::kLedger,
                               FileKind::kConfig};

}  // namespace

std::optional<FileKind> DetectKind(const std::string& path) {
  // Normalizing lets "DATA/x/../PLAYER.DAT" count as lying in DATA. A bare "PLAYER.DAT" has an
  // empty parent and so is the host's.
  const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
  const std::string file = normal.filename().string();
  const bool in_data = EqualsIgnoringCase(normal.parent_path().filename().string(), "DATA");
  if (EqualsIgnoringCase(file, "PLAYER.DAT")) return in_data ? FileKind::kRoster : FileKind::kHost;
  if (!in_data) return std::nullopt;
  if (EqualsIgnoringCase(file, "MINUS.DAT")) return FileKind::kLedger;
  if (EqualsIgnoringCase(file, "SHOP.CFG")) return FileKind::kConfig;
  return std::nullopt;
}

std::optional<FileKind> ParseKind(std::string_view name) {
  for (FileKind kind : kKinds) {
    if (name == KindName(kind)) return kind;
  }
  return std::nullopt;
}

const char* KindName(FileKind kind) {
  switch (kind) {
    case FileKind::kRoster: return "roster";
    case FileKind::kHost: return "host";
    case FileKind::kLedger: return "ledger";
    case FileKind::kConfig: return "config";
  }
  return "";
}

}  // namespace tallyrn::inspect
