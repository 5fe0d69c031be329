// The user's choices in one small JSON file, settings.json in the per-user data directory, read
// once at start and written back whole after every change.
//
// Every read and write of a Settings' fields, and every save(), happens under the Core's mutex.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session_history.h"
#include "layout/layout.h"

namespace orvik::app {

// The default panel origin: the first the build carries (ORVIK_PANEL_ORIGINS, app/panel_address.h).
#ifdef ORVIK_DEFAULT_PANEL
inline constexpr std::string_view kDefaultPanel = ORVIK_DEFAULT_PANEL;
#else
inline constexpr std::string_view kDefaultPanel = layout::kWebOrigin;
#endif

// The data directory (<LOCALAPPDATA>\OrvikLane), created with its parents on every call.
using layout::dataDir;

struct Settings {
  std::string Panel{kDefaultPanel};  // base address of the panel server
  std::string Key;                   // the access key; empty means signed out
  std::map<std::string, bool> Games;  // a game missing from the map counts as switched on
  std::string Region;                 // link_id picked by the user; "" for automatic
  std::optional<std::map<std::string, bool>> Smart;  // kept and written back, read by nobody
  bool System = false;
  std::string LastLink;
  bool AutoConnect = false;
  // The kill switch: hold the enabled games' traffic while the tunnel is down or switching
  // (true), or let it go direct.
  bool HoldWhenDown = true;
  // A game server whose direct path is clearly faster and loses nothing takes it for new flows.
  // Off by default: many servers are blocked or throttled on the direct path while ICMP answers.
  bool DirectWhenFaster = false;
  std::vector<sessionSummary> Sessions;  // the last connections' summaries, newest first

  // The key's protected form as last read or written, so that saving an unchanged key writes the
  // same bytes (the protection itself gives different bytes on every call).
  mutable std::string sealedFor;
  mutable std::string sealedKey;
};

// Never fails: a missing, unreadable or corrupt file gives the defaults.
Settings loadSettings();
// Writes the whole record to a new file and renames it over settings.json, so that a crash or a
// full disk leaves the old file whole. Failures are dropped.
void save(const Settings& s);

// The file's bytes for `s` (two-space indentation, map keys in byte order, no final newline),
// with `storedKey` as the "key" value.
std::string encodeSettings(const Settings& s, std::string_view storedKey);
// Decodes settings.json's bytes onto the defaults, with the "key" value as stored.
Settings decodeSettings(std::string_view bytes, std::string* storedKey);

}  // namespace orvik::app
