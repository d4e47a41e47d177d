#include "platform/environment.h"

#include <unistd.h>

extern char** environ;

namespace tallyrn {

std::optional<std::string> Environment::Get(const std::string& name) const {
  auto it = vars.find(name);
  if (it == vars.end()) return std::nullopt;
  return it->second;
}

bool Environment::IsSet(const std::string& name) const {
  auto value = Get(name);
  return value.has_value() && !value->empty();
}

Environment Environment::FromProcess() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string line = *entry;
    size_t eq = line.find('=');
    if (eq != std::string::npos) env.vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

}  // namespace tallyrn
