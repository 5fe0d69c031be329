// Self-update: find a newer release, verify it, swap the program file and restart in place.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/command.h"

namespace orvik::app {

class Core;

struct Release {
  std::string Version;
  std::string DownloadURL;
  std::string SHA256;
};

// What an update does outside the Core and the download; tests replace it.
struct UpdateEnv {
  sys::CommandRunner& runner = sys::systemRunner();  // reg, and the start of the new program
  // Ends the process; default: the process ends with that code. A replacement must not return
  // either (tests throw): a successful update has nothing left to return to.
  std::function<void(int code)> exit;
  // Renames a file over another; default: the file system's rename. Tests make one step fail,
  // which a real file system here does not do on demand.
  std::function<Result<>(const std::string& from, const std::string& to)> rename;
};

extern const char* const kErrDownloadStatus;  // "%d": the status code
extern const Error ErrChecksumMismatch;
extern const Error ErrNotWindowsProgram;
extern const Error ErrConnectedUpdateLater;

// The version route's answer: its first JSON value, an object with a non-empty
// "latest_app_version".
Result<Release> decodeVersionAnswer(std::string_view body);
Release latestRelease(Core& core);
// Returns only when the update failed.
Error selfUpdate(Core& core, const std::string& exePath, const std::string& token, const std::string& url,
                 const std::string& digest, const std::string& version, UpdateEnv& env);
// Runs until `st` stops: the first check 20 s after start, then every 30 min (2 min while a newer
// version waits for the disconnect).
void updateLoop(Core& core, const std::string& exePath, const std::string& token, std::stop_token st, UpdateEnv& env);
void updateLoop(Core& core, const std::string& exePath, const std::string& token, std::stop_token st = {});

}  // namespace orvik::app
