// Removing a folder tree without ever following a link. The elevated client and installer remove
// trees that a user can write into (the per-user data folder, a ProgramData folder a user made
// first); a junction or symbolic link planted there must go as a link, never be entered, or the
// removal would delete whatever it points at.
//
// Every step is relative to the open folder above it (Linux: openat and unlinkat; Windows:
// NtCreateFile with a root handle, the listing read from the folder's handle, the delete set on
// the entry's own handle), so a folder swapped for a link between the listing and the removal
// is never walked through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvik::sys {

// Removes `path` and everything below it. A link (a symbolic link, or on Windows any reparse
// point: junction, directory or file symbolic link) is removed itself, wherever it is, the top
// included. A missing path is success. On a failure the rest is still tried; the error names the
// first entry that stayed and the system's reason.
Result<> removeTree(const std::string& path);

// The same for the entry `name` of the open folder `parent` (a HeldDir::Native); `shown` is its
// path for messages.
Result<> removeTreeAt(intptr_t parent, std::string_view name, const std::string& shown);

}  // namespace orvik::sys
