#pragma once

#include <map>
#include <optional>
#include <string>

namespace tallyrn {

// The environment variables the run looks at, held by value so that tests
// can give their own.
struct Environment {
  std::map<std::string, std::string> vars;

  // The value of `name`, if it is set.
  std::optional<std::string> Get(const std::string& name) const;
  // Set and not empty.
  bool IsSet(const std::string& name) const;

  // A copy of this process's environment.
  static Environment FromProcess();
};

}  // namespace tallyrn
