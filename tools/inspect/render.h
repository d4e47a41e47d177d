#pragma once

#include <string>

#include "inspect/report.h"

namespace tallyrn::inspect {

// The report as one JSON document, for scripts. A module report has every
// key, null where a section could not be built; a one-file report has the
// file, its kind and its one section.
std::string RenderJson(const Report& report);

// The report as text for a system operator: sections with tables, the
// problems at the end.
std::string RenderText(const Report& report);

// An error that kept the report from being made, as the JSON document a
// script reads instead of the report: {"error": ..., "exit_code": ...}.
std::string RenderJsonError(const std::string& error, int exit_code);

}  // namespace tallyrn::inspect
