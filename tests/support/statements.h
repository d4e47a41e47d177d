#pragma once

#include <cstdint>
#include <string>

namespace tallyrn::testing {

// The number after `label` on the first statement line that holds it
// (INT64_MIN when none does).
int64_t StatementValue(const std::string& mail, const std::string& label);

// How often `what` stands in `text`.
size_t Count(const std::string& text, const std::string& what);

}  // namespace tallyrn::testing
