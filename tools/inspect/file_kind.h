#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallyrn::inspect {

// The kinds of file that can be shown alone.
enum class FileKind { kRoster, kHost, kLedger, kConfig };

// The kind of the file at `path` (a path of this machine), from its name
// and place, without regard to case: PLAYER.DAT, MINUS.DAT and SHOP.CFG in
// a directory named DATA are the roster, the ledger and the configuration;
// a PLAYER.DAT anywhere else is the host game's player file. None for any
// other name.
std::optional<FileKind> DetectKind(const std::string& path);

// The kind named by `name` ("roster", "host", "ledger", "config").
std::optional<FileKind> ParseKind(std::string_view name);

// The name of `kind`, as ParseKind takes it.
const char* KindName(FileKind kind);

}  // namespace tallyrn::inspect
