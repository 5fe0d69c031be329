// What the layout needs from the system: environment, machine-wide folders, temporary directory,
// directory creation.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "layout/layout.h"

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

// The machine-wide folder `f` of this system: on Windows the known folder (SHGetKnownFolderPath,
// never the environment, which the user sets for the elevated copies too), or its usual place
// when the call fails; on Linux the variable of the Windows name when set, else a standard place.
std::string systemFolder(MachineFolder f);

// "" means: use the temporary directory.
std::string defaultLocalAppData();

// A directory itself, not a link to one (Windows: no reparse point, so no junction or mount
// point either). False when it does not exist.
bool isPlainDirectory(const std::string& path);

// Holds the directory open for the life of the process, so that it stays where it is: on Windows
// a handle without delete sharing keeps it from being renamed, removed or replaced (and its
// parents from being renamed, since something inside them is open); opened as the directory
// itself, so a reparse point there fails. On Linux a check that it is a plain directory.
Result<> pinDirectory(const std::string& path);

// Whether two paths name the same place as text: letter case aside on Windows, exactly on Linux;
// trailing separators aside.
bool samePathText(std::string_view a, std::string_view b);

}  // namespace orvik::layout
