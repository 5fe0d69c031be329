// The install: the program directory, the program file, its icon, the two tasks, the shortcuts
// and the uninstall entry. Runs with Administrator rights.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "setup/task_user.h"
#include "sys/command.h"

namespace orvik::setup {

inline constexpr int kCopyAttempts = 20;
inline constexpr auto kCopyPause = std::chrono::milliseconds(500);

// The user's two choices, JSON keys "desktop" and "autostart".
struct options {
  bool Desktop = false;
  bool Autostart = false;
};

// What the install lays down and runs.
struct InstallEnv {
  sys::CommandRunner& runner = sys::systemRunner();
  Clock& clock = Clock::real();
  std::span<const uint8_t> program;  // the carried client program file
  std::span<const uint8_t> icon;     // the carried PNG icon
  Accounts accounts = Accounts::system();
  // Whom the tasks are for: set by the worker from its launcher; unset, this process's account.
  std::optional<TaskUser> user;
};

// The install directory, %ProgramFiles%\Orvik Lane.
std::string installDir();

// Every install step in order; an error names the step that failed (no roll-back). The start
// task exists only for a user whose tasks run elevated; a standard user's logon task starts the
// client with the user's rights, and the client then asks for elevation as any start of it does.
Result<> doInstall(bool desktop, bool autostart, InstallEnv& env);

// The installer program's files: the client program and the icon it carries (embedded by the
// program's build, so only the program itself links these).
std::span<const uint8_t> carriedProgram();
std::span<const uint8_t> carriedIcon();
// The carried files with the system's runner and clock.
InstallEnv carriedEnv();
// doInstall with carriedEnv().
Result<> doInstall(bool desktop, bool autostart);

}  // namespace orvik::setup
