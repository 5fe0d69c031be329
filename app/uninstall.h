// The client's removal from the machine, run in the process started with --uninstall.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sys/command.h"
#include "sys/held_dir.h"

namespace orvik::app {

inline constexpr std::string_view kUninstallQuestion = "اورویک لین از این کامپیوتر حذف بشه؟";
inline constexpr std::string_view kUninstallDone = "اورویک لین حذف شد.";

// What the removal talks to; tests record instead of acting.
struct UninstallEnv {
  sys::CommandRunner& runner = sys::systemRunner();
  std::function<bool(std::string_view)> confirm;  // default: confirmBox
  std::function<void(std::string_view)> info;     // default: infoBox
  std::function<void()> closeLog;                 // default: closeLogFile (the log lives in the data directory)
  std::function<void(int)> exit;                  // default: ends the process
  uint32_t pid = 0;                               // 0: this process's id
};

// The user's data directory that goes with this uninstall, held and checked by the start (its
// parents stay held while it is removed); none: the user's data directory is left alone, since
// the environment that names it belongs to an unelevated process. In the process only.
void setUninstallData(std::shared_ptr<sys::HeldDir> dir);

// Removes everything the install made; ends the process with status 0 when the user agreed,
// returns when the user declined.
void uninstall(const std::string& exePath);
void uninstall(const std::string& exePath, UninstallEnv& env);

// The self-removal command for the program directory, or an error when the directory does not
// qualify: it must contain "orvik lane" in any letter case, and hold nothing that cmd would read
// as its own syntax inside the quotes.
Result<sys::Command> selfRemoval(const std::string& programDir);

}  // namespace orvik::app
