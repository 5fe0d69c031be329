// The installer's uses of the Windows tools: the shortcuts and the uninstall entry (the tasks:
// tasks/scheduler.h).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/command.h"

namespace orvik::setup {

// The text as a PowerShell string literal in single quotes, every quote inside doubled.
std::string psQuote(std::string_view text);

// The PowerShell script that saves the shortcut.
std::string shortcutScript(std::string_view link, std::string_view target, std::string_view workDir);
// Saves a shortcut through PowerShell's WScript.Shell; a failed run: "shortcut: %v %s".
Result<> shortcut(sys::CommandRunner& runner, std::string_view link, std::string_view target, std::string_view workDir);

// reg add <uninstall key> /v <name> /t <type> /d <data> /f; the result is ignored.
void regSet(sys::CommandRunner& runner, std::string_view name, std::string_view type, std::string_view data);

// The DisplayVersion of the uninstall entry, or "" when the key or value is missing.
std::string installedVersion(sys::CommandRunner& runner);
// The version in `reg query` output: the last field of the first line of three or more fields
// whose first field is exactly "DisplayVersion".
std::string parseDisplayVersion(std::string_view output);

}  // namespace orvik::setup
