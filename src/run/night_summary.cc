/*
 * Turns a night's counts into its one-line report; AddMissing keeps the count and the handles that
 * MissingText later words.
 */
#include "run/night_summary.h"

#include "platform/safe_text.h"

namespace tallyrn {

void NightSummary::AddMissing(const std::string& handle) {
  // The count runs on past the cap: five missing owners leave three handles and a count of 5,
  // hence "and 2 more".
  if (missing_shown.size() < kMissingShown) missing_shown.push_back(handle);
  ++missing;
}

namespace {

// "1 missing (Corwin)", "5 missing (A, B, C and 2 more)", "0 missing".
std::string MissingText(const NightSummary& night) {
  std::string text = std::to_string(night.missing) + " missing";
  if (night.missing_shown.empty()) return text;
  text += " (";
  for (size_t i = 0; i < night.missing_shown.size(); ++i) {
    text += (i == 0 ? "" : ", ") + EscapeUnsafeBytes(night.missing_shown[i]);
  }
  // Both numbers are unsigned, so this test also keeps the subtraction from wrapping.
  if (night.missing > night.missing_shown.size()) {
    text += " and " + std::to_string(night.missing - night.missing_shown.size()) + " more";
  }
  return text + ")";
}

}  // namespace

std::string SummaryLine(const NightSummary& night, int exit_code, std::string_view record_where) {
  std::string line = "tallyrn: night " + DateText(night.date);
  // Roster records are numbered from 1, which leaves 0 free as the mark.
  if (night.resumed_at != 0) line += " resumed at record " + std::to_string(night.resumed_at) + ",";
  line += night.complete ? " complete" : " stopped after " + std::to_string(night.handled) + " of its records";
  line += " (exit code " + std::to_string(exit_code) + "): " + std::to_string(night.records) + " records, " +
          std::to_string(night.settled) + " settled, " + std::to_string(night.in_debt) + " in debt, " +
          MissingText(night) + "; ";
  // No newline is added here; SummaryLines in program.cc appends it.
  return line += record_where;
}

}  // namespace tallyrn
