// Every location and name that the client and the installer create on the machine or look for
// there, built in one place so that install, start, update and uninstall agree on them.
//
// The per-user data directory follows LOCALAPPDATA, read at the moment of use (an empty variable
// counts as unset). The machine-wide folders come from the system's known folders on Windows and,
// on Linux, from the variables of the same names when set, else standard Linux places.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::layout {

// The client's version; the installer writes the same value as DisplayVersion. It is the
// project's version from the build, the one the manifests and version resources carry.
#ifndef ORVIK_APP_VERSION
#error "ORVIK_APP_VERSION comes from the build (the project's version)"
#endif
inline constexpr std::string_view kAppVersion = ORVIK_APP_VERSION;

// Three dotted decimal numbers: the manifest's four-part version is this with ".0".
constexpr bool isThreePartVersion(std::string_view v) {
  int parts = 0;
  bool digit = false;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && digit) {
      parts++;
      digit = false;
    } else {
      return false;
    }
  }
  return digit && parts == 2;
}
static_assert(isThreePartVersion(kAppVersion), "the project's version must be MAJOR.MINOR.PATCH");

#ifdef _WIN32
inline constexpr char kSep = '\\';
inline constexpr std::string_view kProgramFileName = "OrvikLane.exe";
#else
inline constexpr char kSep = '/';
inline constexpr std::string_view kProgramFileName = "OrvikLane";
#endif

// Names the system uses as fixed text.
inline constexpr std::string_view kImageName = "OrvikLane.exe";  // ended by image name
inline constexpr std::string_view kInstallDirName = "Orvik Lane";
inline constexpr std::string_view kDataDirName = "OrvikLane";
inline constexpr std::string_view kIconFileName = "icon.png";
inline constexpr std::string_view kStartTask = "OrvikLane";
inline constexpr std::string_view kLogonTask = "OrvikLane Startup";
inline constexpr std::string_view kShortcutName = "Orvik Lane.lnk";
inline constexpr std::string_view kUninstallKey = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\OrvikLane";
inline constexpr std::string_view kDriverService = "WinDivert";
inline constexpr std::array<std::string_view, 3> kDriverFiles = {"WinDivert.dll", "WinDivert64.sys",
                                                                "LICENSE-WinDivert.txt"};
// The self-removal runs only where the lower-cased program directory contains this.
inline constexpr std::string_view kInstallDirMarker = "orvik lane";

// Uninstall entry values.
inline constexpr std::string_view kDisplayName = "Orvik Lane";
inline constexpr std::string_view kPublisher = "Orvik Lane";
// The product's web origin; the same text as the settings' default panel origin.
inline constexpr std::string_view kWebOrigin = "https://panel.orviklane.com";

// The client's local UI.
inline constexpr std::string_view kUiHost = "127.0.0.1";
inline constexpr uint16_t kUiPort = 51888;
inline constexpr std::string_view kUiUrlPrefix = "http://127.0.0.1:51888/?t=";

// The machine-wide folders the install builds on. Elevated code writes there, so they never come
// from the environment on Windows.
enum class MachineFolder {
  ProgramFiles,     // C:\Program Files
  ProgramFilesX86,  // C:\Program Files (x86)
  ProgramData,      // C:\ProgramData
  CommonPrograms,   // C:\ProgramData\Microsoft\Windows\Start Menu\Programs
  PublicDesktop,    // C:\Users\Public\Desktop
};
// The folder, as the system has it (see layout/platform.h) or below the test root.
std::string machineFolder(MachineFolder f);

// Tests point every machine-wide folder below `root`: <root>/pf, <root>/pf86, <root>/pd,
// <root>/pd/Microsoft/Windows/Start Menu/Programs and <root>/pub/Desktop; "" restores the
// system's. It lives in the process only, so nothing outside the process can set it.
void setMachineRoot(std::string root);

// `a` and `b` joined with one separator.
std::string join(std::string_view a, std::string_view b);
// The directory part of a path (up to the last '/' or '\\'), or "" when there is none.
std::string dirName(std::string_view path);

// The system's temporary directory of the running user, without a trailing separator.
std::string tempDir();

// <Program Files>\Orvik Lane
std::string installDir();
// <install directory>\OrvikLane.exe
std::string programFile();
// <install directory>\icon.png
std::string iconFile();
// <exe>.new and <exe>.old of a program file being replaced.
std::string newCopy(std::string_view exe);
std::string oldCopy(std::string_view exe);

// %LOCALAPPDATA%\OrvikLane (Temp\OrvikLane when LOCALAPPDATA is empty), path only; or the
// directory handed over to this process (setHandedDataDir).
std::string dataDirPath();
// An elevated instance that runs as another account than the user who started it keeps that
// user's data: once the start has checked the directory the user handed over, every data path
// of the process is there. "" restores the process's own. In the process only.
void setHandedDataDir(std::string dir);
// The directory handed over, or "" when the process uses its own.
std::string handedDataDir();
// Where the local application data folder sits below a profile folder.
#ifdef _WIN32
inline constexpr std::string_view kLocalAppDataBelowProfile = "AppData\\Local";
#else
inline constexpr std::string_view kLocalAppDataBelowProfile = ".local/share";
#endif
// The same, created with all missing parents (0700) on every call; a failure is ignored.
std::string dataDir();
// The settings, the log and ui.token: in the state folder once the elevated instance has made
// it (setStateDir), else in the data directory (an unelevated process's own).
std::string settingsFile();
std::string logFile();
std::string tokenFile();
std::string windowProfileDir();

// <ProgramData>\OrvikLane
std::string programDataDir();
// <shared program data>\users: the elevated instance's state, one folder per account it serves,
// which only Administrators may write (the account reads its own, for ui.token).
std::string usersDir();
// <users folder>\<account id>
std::string stateDirOf(std::string_view accountId);
// Where the serving instance keeps its settings, log and token from now on; "" restores the data
// directory. In the process only.
void setStateDir(std::string dir);
std::string stateDir();
// <shared program data>\windivert
std::string driverDir();

// <common Start menu programs>\Orvik Lane.lnk
std::string startMenuShortcut();
// <public desktop>\Orvik Lane.lnk
std::string desktopShortcut();

// <shared program data>\tasks: the installer's own folder for task definitions, which only
// Administrators may write (the definitions name what a no-prompt task starts).
std::string taskDir();
// <task folder>\orviklane-task-<n>.xml, n in nanoseconds since 1970.
std::string taskFile(int64_t n);
// Temp\orviklane-setup-window
std::string setupWindowProfileDir();

}  // namespace orvik::layout
