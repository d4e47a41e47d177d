#pragma once

// The syncs of the durability promise, read off the file calls of a whole
// night, whether the seam's (FaultyFileSystem::numbered) or the kernel's (an
// strace log of the built program): each file the run changes is on the
// disk before the journal is written again, since its next entries may tell
// the change done (a rewrite's temporary file, whose log the journal holds
// too, by the journal's sync), and the run journal is on the disk ahead of
// every change that a resumed night could not decide from the files
// themselves. Changes of two files may stand unsynced together: the syncs
// of a record's last changes are made in the pause after it.

#include <string>
#include <vector>

#include "support/faulty_file_system.h"

namespace tallyrn::testing {

// What the night's `calls` break of the promise, one line each; empty when
// they keep it. Paths below the module's directory `module` are told
// relative to it.
std::string BrokenPromises(const std::vector<FaultyFileSystem::NumberedCall>& calls, const std::string& module);

}  // namespace tallyrn::testing
