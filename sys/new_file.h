// A file created new: the name must not exist yet (nothing planted under it is ever opened or
// followed), and the file is written whole and flushed.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace orvik::sys {

// "create <path>: <reason>" when the name exists or cannot be made; "write <path>: <reason>" when
// the bytes did not all reach the disk (the file is then removed). 0644 on Linux.
Result<> writeNewFile(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace orvik::sys
