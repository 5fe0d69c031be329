// The elevated instance's own state: its settings, log and ui.token in a folder under the
// protected %ProgramData%\OrvikLane, one per account it serves (users\<account id>), which only
// SYSTEM and Administrators may change and that account may read (the starter reads ui.token
// there to open the window). Nothing of the elevated instance's lives in the user's profile.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/held_dir.h"

namespace orvik::app {

// Makes <ProgramData>\OrvikLane, its users folder and the account's folder in it (each protected:
// a folder a user made first is taken over or replaced), and makes it the process's state folder
// (layout::setStateDir). Returns the folder.
Result<std::string> prepareStateDir(std::string_view accountId);

// An install of an earlier version kept settings.json in the user's data directory. When the state
// folder has none yet, that file is read once through the held directory (the file itself, no
// link) and copied; the old file is never written again. True when a file was copied.
bool migrateSettings(const sys::HeldDir& oldDataDir);

// ui.token of the instance that serves `accountId`.
std::string servedTokenFile(std::string_view accountId);

}  // namespace orvik::app
