// What the layout needs from the system: environment, temporary directory, directory creation.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvik::layout {

// The variable's value, "" when unset.
std::string getEnv(std::string_view name);
// The system's temporary directory, without a trailing separator.
std::string systemTempDir();
// Creates `path` with all missing parents; `mode` applies where the system has permission bits.
// An existing directory is success; the error is "mkdir <path>: <the system's reason>".
Result<> createDirs(const std::string& path, unsigned mode);
// The same, as a yes or no.
inline bool makeDirs(const std::string& path, unsigned mode) { return createDirs(path, mode).has_value(); }

// Defaults for an unset variable.
std::string defaultProgramFiles();
std::string defaultProgramData();
std::string defaultLocalAppData();  // "" means: use the temporary directory
std::string defaultPublic();

}  // namespace orvik::layout
