#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "module_input.h"
#include "platform/clock.h"
#include "platform/environment.h"

namespace tallyrn::fuzz {

// The module directory a ModuleInput describes, laid out under `root`:
// what the run is given (its environment) and the GamePath it will read.
struct Layout {
  std::filesystem::path root;
  Environment env;
  // The GamePath as stored in DATA\SHOP.CFG; empty when the file gives none.
  std::string game_path;
};

// Keeps a GamePath inside the module's directory, whatever the input says:
// no NUL (the system would cut the name there), no leading separator (an
// absolute path is only ever the module's own, by kGamePathMode), no ".."
// component. At most 255 characters, like the field.
std::string ContainedGamePath(const std::string& raw);

// Writes the module of `input` under `root` (an empty directory holding
// DATA, as the harness makes it) for a run on `today`.
Layout LayOut(const ModuleInput& input, const std::filesystem::path& root, const CalendarDate& today);

}  // namespace tallyrn::fuzz
