#pragma once

#include <cstdint>

#include "platform/failure.h"
#include "screen/counted_string.h"

namespace tallyrn {

class Files;

// True when a file (not a directory) of that system name exists, in any
// spelling. A name the file system rejects gives false; a directory on the
// way that cannot be read stops the run at `place`.
bool FileExists(Files& files, const CountedString& name, Place place);

// `s` with "a" to "z" made upper-case; every other byte unchanged.
CountedString UpperCase(const CountedString& s);

// `n` blanks, at most 255; empty for n <= 0.
CountedString Spaces(int16_t n);

// The shortest decimal text of `v`, "-" before a negative value.
CountedString IntToStr(int32_t v);

// `s` without its back-tick codes: each back-tick takes itself and the
// character after it (if any) out of the text.
CountedString StripBacktickCodes(const CountedString& s);

}  // namespace tallyrn
