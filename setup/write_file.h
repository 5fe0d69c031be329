// Whole-file writes with the permission bits the layout names (where the system has them).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace orvik::setup {

// Creates or truncates `path` with `mode` and writes all of `bytes`.
Result<> writeFile(const std::string& path, std::span<const uint8_t> bytes, unsigned mode);
// Writes `bytes` to a file made anew at `path`: whatever stood there (a file, or a link planted by
// someone else) is removed first and the file is created exclusively, so a link is never written
// through. Fails when the name is taken again in between.
Result<> writeFreshFile(const std::string& path, std::span<const uint8_t> bytes, unsigned mode);

}  // namespace orvik::setup
