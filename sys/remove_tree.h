// Removing a folder tree without ever following a link. The elevated client and installer remove
// trees that a user can write into (the per-user data folder, a ProgramData folder a user made
// first); a junction or symbolic link planted there must go as a link, never be entered, or the
// removal would delete whatever it points at.
#pragma once

#include <string>

#include "base/error.h"

namespace orvik::sys {

// Removes `path` and everything below it. A link (a symbolic link, or on Windows any reparse
// point: junction, directory or file symbolic link) is removed itself, wherever it is, the top
// included. A missing path is success. On a failure the rest is still tried; the error names the
// first entry that stayed and the system's reason.
Result<> removeTree(const std::string& path);

}  // namespace orvik::sys
