// The Windows calls through which both programs reach the user outside their page: message boxes,
// the Administrator test, elevated starts, the start through the scheduled task and the browser
// window. The installer carries its own copies of the boxes and window (setup/); the defaults
// here are the client's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sys/command.h"

namespace orvik::sys {

// Message box flags; every box reads right to left (MB_RTLREADING) and, since the client runs
// without a window of its own, comes to the front above other windows (MB_SETFOREGROUND,
// MB_TOPMOST): a box behind the game would never be seen.
inline constexpr uint32_t kBoxRtl = 0x00100000;
inline constexpr uint32_t kBoxFront = 0x00010000 | 0x00040000;
inline constexpr uint32_t kBoxError = kBoxRtl | kBoxFront | 0x10;    // error icon
inline constexpr uint32_t kBoxInfo = kBoxRtl | kBoxFront | 0x40;     // information icon
inline constexpr uint32_t kBoxConfirm = kBoxRtl | kBoxFront | 0x24;  // Yes and No buttons, question icon
inline constexpr int kBoxYes = 6;

inline constexpr std::string_view kClientTitle = "اورویک لین";
inline constexpr std::string_view kSetupTitle = "نصب اورویک لین";

// True when the process runs with Administrator rights (shell32 IsUserAnAdmin; euid 0 on Linux).
bool isAdmin();

// Shows one box and blocks until the user closes it; returns what the box returned. On Linux
// the text goes to the log and standard error, and the answer is "no" (0).
int messageBox(std::string_view text, std::string_view title, uint32_t flags);

// What shows a box. Tests replace it so that no box ever appears; nullptr restores the system's.
using BoxFunc = std::function<int(std::string_view text, std::string_view title, uint32_t flags)>;
void setBoxFunc(BoxFunc f);

// A box through the replaceable function (what every box below calls).
int showBox(std::string_view text, std::string_view title, uint32_t flags);

// The client's boxes.
void msgBox(std::string_view text);
void infoBox(std::string_view text);
bool confirmBox(std::string_view text);

// shell32 ShellExecuteW "runas" of `program` with `params`, not waited for: "ShellExecute %d"
// when it returns 32 or less (the elevation prompt refused, for one).
Result<> runElevated(std::string_view program, std::string_view params);

// The installer's elevated copy of itself, hidden, waited for: its exit code, or the system's
// error of ShellExecuteExW.
Result<uint32_t> runElevatedWait(std::string_view params);

// schtasks /Run /TN OrvikLane, hidden; true when it ended with status 0.
bool startViaTask(CommandRunner& runner = systemRunner());

// How a copy opens its window.
struct WindowOptions {
  std::string sizeArg;     // "--window-size=1120,760"
  std::string profileDir;  // the browser profile directory
  bool fallbackNoConsole;  // the URL handler run hidden (installer) or only its window hidden (client)
};

// The browsers tried in order: Edge in the Program Files (x86) and Program Files known folders
// on Windows; Chromium from PATH on Linux.
std::vector<std::string> windowCandidates();
// Starts the first candidate that exists with the three window arguments; when none starts, the
// shell's URL handler. Reports nothing.
void openWindowWith(std::string_view url, const WindowOptions& opts, const std::vector<std::string>& candidates,
                    CommandRunner& runner);
void openWindow(std::string_view url, const WindowOptions& opts, CommandRunner& runner = systemRunner());

// The window of a process that may be elevated. Unelevated: openWindow. Elevated: nothing is
// started with this process's token (the browser would run as Administrator, and the shell's
// handler lookup reads the user's own, writable part of the registry): the desktop's shell is
// asked to start it (openWindowAsDesktopUser), and where that fails no window opens.
void openUserWindow(std::string_view url, const WindowOptions& opts, CommandRunner& runner = systemRunner());

// Starts the window as the desktop's user, never as this process. Windows: the shell of the
// desktop (explorer) runs Edge in app mode, or the address with the user's own handler, through
// IShellDispatch2::ShellExecute of the desktop's folder view. Linux: as the user who invoked
// the root process (SUDO_UID, PKEXEC_UID: only ever used to drop rights, never to gain any), and
// when there is none the address is printed on standard error. No profile folder is named: this
// process's folders are not the user's to write.
Result<> openWindowAsDesktopUser(std::string_view url, std::string_view sizeArg);

// An http:// or https:// address with no blank, quote or control character in it.
bool isWebUrl(std::string_view url);
// The same command, for the window fallback.
Command urlHandler(std::string_view url, bool noConsole);

// Arguments this system's browser needs after the three window arguments (none on Windows;
// Chromium's --no-sandbox when running as root on Linux, which it refuses otherwise).
std::vector<std::string> platformWindowArgs();

// Whether a file exists (the candidates' test).
bool fileExists(const std::string& path);

}  // namespace orvik::sys
