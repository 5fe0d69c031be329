// The log's file as a C stream, the platform's part of app/log_file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace orvik::app {

// The file itself at `path` (openOwnFile: never what a link at its name points to) opened for
// appending, made 0600 when missing, and cut to empty first when it is larger than `cutAbove`
// (only once it is known to be the file itself). nullptr with errno set when it cannot be.
std::FILE* openLogStream(const std::string& path, uint64_t cutAbove);

}  // namespace orvik::app
