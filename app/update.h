// Self-update: find a newer release, verify it, swap the program file and restart in place.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "app/release/release_key.h"
#include "base/error.h"
#include "sys/command.h"

namespace orvik::app {

class Core;

struct Release {
  std::string Version;
  std::string DownloadURL;
  std::string SHA256;
  std::string Signature;  // base64, the release key's (app/release/release_signature.h)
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
  // The key a release must be signed with; none: self-update is off.
  std::optional<wg::Ed25519Public> releaseKey = builtInReleaseKey();
};

extern const char* const kErrDownloadStatus;  // "%d": the status code
extern const Error ErrChecksumMismatch;
extern const Error ErrNotWindowsProgram;
extern const Error ErrConnectedUpdateLater;
// The loop's line at start in a build that carries no release key.
extern const char* const kSelfUpdateOff;

// Self-update, the .old removal and the restart act only on the installed program file in the
// protected Program Files folder: the path the program runs from, resolved at start, must be
// layout::programFile() and its folder a plain one (no link). "%s": the path.
extern const char* const kErrNotInstalled;
Result<> checkInstalledProgram(const std::string& exePath);

// Whether `key` signed this release: the error says "update <version> refused: " and why.
Result<> checkRelease(const Release& r, const std::optional<wg::Ed25519Public>& key);

// The version route's answer: its first JSON value, an object with a non-empty
// "latest_app_version".
Result<Release> decodeVersionAnswer(std::string_view body);
Release latestRelease(Core& core);
// Returns only when the update failed. Nothing is downloaded unless the release key signed the
// release; when the new program does not start, the old one is put back and keeps running.
Error selfUpdate(Core& core, const std::string& exePath, const std::string& token, const Release& release,
                 UpdateEnv& env);
// Runs until `st` stops: the first check 20 s after start, then every 30 min (2 min while a newer
// version waits for the disconnect). Without a release key it logs kSelfUpdateOff and ends.
void updateLoop(Core& core, const std::string& exePath, const std::string& token, std::stop_token st, UpdateEnv& env);
void updateLoop(Core& core, const std::string& exePath, const std::string& token, std::stop_token st = {});

}  // namespace orvik::app
