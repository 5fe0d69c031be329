// A file created new: the name must not exist yet (nothing planted under it is ever opened or
// followed), and the file is written whole and flushed.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace orvik::sys {

// Who may read the new file where the system has permission bits (Linux); on Windows the file
// takes its folder's access list.
enum class NewFileAccess {
  Shared,      // 0644
  Private,     // 0600
  GroupReads,  // 0640: the folder's group (a folder with the set-group-id bit gives its own)
  Program,     // 0755
};

// "create <path>: <reason>" when the name exists or cannot be made; "write <path>: <reason>" when
// the bytes did not all reach the disk (the file is then removed).
Result<> writeNewFile(const std::string& path, std::span<const uint8_t> bytes,
                      NewFileAccess access = NewFileAccess::Shared);

}  // namespace orvik::sys
