// The installer's uses of the Windows tools: the tasks, the shortcuts and the uninstall entry.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "setup/task_xml.h"
#include "sys/command.h"

namespace orvik::setup {

// Writes the task definition to Temp\orviklane-task-<n>.xml (0600), registers it with
// `schtasks /Create /TN <name> /XML <file> /F` and removes the file on every way out.
// A failed run: "schtasks: %v %s" with the run's error and its trimmed output.
Result<> createTask(sys::CommandRunner& runner, std::string_view name, std::string_view exe, std::string_view user,
                    bool logon, RunLevel level = RunLevel::HighestAvailable);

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
