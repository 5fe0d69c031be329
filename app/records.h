// The panel's records: the configuration of one signed-in user and what it holds.
//
// Plain data, decoded once from the panel's JSON and never changed afterwards; a new fetch
// replaces the whole AppConfig. JSON encoding and decoding are in records_json.h (which brings in
// the JSON library); decodeAppConfig() here takes the text.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvik::app {

// A point in time as RFC 3339 carries it: the civil time at its own offset, with its fraction, so
// that it is written again as it came. The default value is the zero time, year 1 UTC.
struct Timestamp {
  int32_t Year = 1;
  int32_t Month = 1;
  int32_t Day = 1;
  int32_t Hour = 0;
  int32_t Minute = 0;
  int32_t Second = 0;
  int32_t Nanos = 0;
  int32_t OffsetMinutes = 0;  // east of UTC

  bool isZero() const;
  // Seconds since 1970-01-01T00:00:00Z (fraction dropped).
  int64_t unixSeconds() const;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// RFC 3339 "2006-01-02T15:04:05.999999999Z07:00"; a date alone, a bare word or a value out of
// range fails.
Result<Timestamp> parseRFC3339(std::string_view text);
// The fraction without trailing zeros (none when zero), "Z" for a zero offset.
std::string formatRFC3339(const Timestamp& t);

struct UserView {
  std::string Name;
  std::string Phone;
  std::string PlanID;
  Timestamp ExpiresAt;  // the zero time means no end
  uint64_t UsedBytes = 0;
  double UsedSeconds = 0;
};

struct Plan {
  std::string ID;
  std::string Name;
  double MonthlyHours = 0;  // 0: no hour limit
  double MonthlyGB = 0;
  bool Free = false;  // only games marked Free may be used
};

struct Region {
  std::string LinkID;
  std::string Relay;
  std::string Exit;  // shown as the server's name
  std::string Region;
  bool Online = false;
  std::string Endpoint;
  std::string Config;  // the tunnel configuration text
};

struct Game {
  std::string ID;
  std::string Name;
  std::vector<std::string> Exe;
  std::string Region;
  bool Free = false;
  bool Launcher = false;
  std::string Mode;  // exactly "smart" for login traffic only; anything else is full
  std::vector<std::string> LoginDomains;
};

struct RemoteConfig {
  std::vector<Game> Games;
  std::vector<std::string> BlockedApps;
  std::map<std::string, bool> Flags;
  std::string MinAppVersion;
  std::string LatestAppVersion;
  std::string AppDownloadURL;
  std::string AppSHA256;
  std::string AppSignature;  // the release key's signature of the release (base64)

  // A flag that is absent reads false.
  bool flag(std::string_view name) const;
};

struct AppConfig {
  UserView User;
  bool Allowed = false;
  std::string Reason;
  std::optional<app::Plan> Plan;
  std::vector<app::Region> Regions;
  app::RemoteConfig RemoteConfig;
};

// Flags that the client reads.
inline constexpr std::string_view kFlagSystemWide = "system_wide";
inline constexpr std::string_view kFlagAutoSwitch = "auto_switch";

// Decodes one JSON document as an AppConfig: keys without regard to letter case, absent or null
// values left empty, any value of the wrong type failing the whole document.
Result<AppConfig> decodeAppConfig(std::string_view json);

// The JSON text of the whole configuration, with the panel's keys (a zero time written as
// "0001-01-01T00:00:00Z").
std::string encodeAppConfig(const AppConfig& c);

}  // namespace orvik::app
