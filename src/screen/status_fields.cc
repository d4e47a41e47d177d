/*
 * Builds the padded value text and writes the stage text at its place.
 */
#include "screen/status_fields.h"

#include "base/text.h"
#include "screen/writers.h"

namespace tallyrn {

CountedString ValueLine(const CountedString& value) {
  // For 70 characters the unsigned 62 - 70 wraps; the cast makes it -8 and Spaces gives nothing.
  return CountedString("@X0A") + value + Spaces(static_cast<int16_t>(62 - value.length()));
}

void ShowStage(Console& console, const CountedString& stage) { WriteCodedAt(console, 11, 11, stage); }

}  // namespace tallyrn
