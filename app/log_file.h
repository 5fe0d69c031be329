// The client's log file, <data directory>\app.log.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace orvik::app {

// Above this size the log is cut to empty at start.
inline constexpr uint64_t kLogCutSize = 4ull << 20;  // 4 MiB

// Opens `path` for appending (created 0600 when missing, cut to empty first when larger than
// 4 MiB) and makes it the logger's output. When it cannot be opened the logger keeps writing to
// standard error and the error is returned.
Result<> openLogFile(const std::string& path);

// Hands the logger back to standard error and closes the file (before the data directory that
// holds it is removed).
void closeLogFile();

}  // namespace orvik::app
