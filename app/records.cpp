#include "app/records.h"

#include <cmath>
#include <cstdio>

#include "app/records_json.h"
#include "base/format.h"
#include "base/text.h"

namespace orvik::app {

using nlohmann::json;

// ---- Timestamp ---------------------------------------------------------------------------------

namespace {

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int32_t& out) {
  if (pos + n > s.size()) return false;
  int32_t v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += n;
  return true;
}

bool lit(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  pos++;
  return true;
}

}  // namespace

bool Timestamp::isZero() const { return unixSeconds() == Timestamp{}.unixSeconds() && Nanos == 0; }

int64_t Timestamp::unixSeconds() const {
  return daysFromCivil(Year, Month, Day) * 86400 + Hour * 3600 + Minute * 60 + Second - OffsetMinutes * 60;
}

Result<Timestamp> parseRFC3339(std::string_view s) {
  Timestamp t;
  size_t p = 0;
  const Error bad = Error(format("parsing time %s as RFC 3339: bad format", s));
  if (!digits(s, p, 4, t.Year) || !lit(s, p, '-') || !digits(s, p, 2, t.Month) || !lit(s, p, '-') ||
      !digits(s, p, 2, t.Day) || !lit(s, p, 'T') || !digits(s, p, 2, t.Hour) || !lit(s, p, ':') ||
      !digits(s, p, 2, t.Minute) || !lit(s, p, ':') || !digits(s, p, 2, t.Second))
    return fail(bad);
  if (p < s.size() && s[p] == '.') {
    p++;
    size_t start = p;
    int64_t ns = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      if (p - start < 9) ns = ns * 10 + (s[p] - '0');
      p++;
    }
    size_t n = p - start;
    if (n == 0) return fail(bad);
    for (size_t i = n; i < 9; i++) ns *= 10;
    t.Nanos = static_cast<int32_t>(ns);
  }
  if (p < s.size() && s[p] == 'Z') {
    p++;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p] == '-' ? -1 : 1;
    p++;
    int32_t oh = 0, om = 0;
    if (!digits(s, p, 2, oh) || !lit(s, p, ':') || !digits(s, p, 2, om)) return fail(bad);
    if (oh > 23 || om > 59) return fail(format("parsing time %s: time zone offset out of range", s));
    t.OffsetMinutes = sign * (oh * 60 + om);
  } else {
    return fail(bad);
  }
  if (p != s.size()) return fail(bad);
  if (t.Month < 1 || t.Month > 12 || t.Day < 1 || t.Day > daysIn(t.Year, t.Month) || t.Hour > 23 ||
      t.Minute > 59 || t.Second > 59)
    return fail(format("parsing time %s: value out of range", s));
  return t;
}

std::string formatRFC3339(const Timestamp& t) {
  char base[48];
  std::snprintf(base, sizeof base, "%04d-%02d-%02dT%02d:%02d:%02d", t.Year, t.Month, t.Day, t.Hour, t.Minute,
                t.Second);
  std::string out = base;
  if (t.Nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", t.Nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (t.OffsetMinutes == 0) {
    out += 'Z';
  } else {
    int m = t.OffsetMinutes < 0 ? -t.OffsetMinutes : t.OffsetMinutes;
    char off[16];  // room for any int, though offsets stay within ±24 h
    std::snprintf(off, sizeof off, "%c%02d:%02d", t.OffsetMinutes < 0 ? '-' : '+', m / 60, m % 60);
    out += off;
  }
  return out;
}

bool RemoteConfig::flag(std::string_view name) const {
  auto it = Flags.find(std::string(name));
  return it != Flags.end() && it->second;
}

// ---- Decoding ----------------------------------------------------------------------------------

namespace {

// A failure of one field; the caller reports the whole document as unreadable.
struct Bad {
  std::string why;
};

// The member for `key`: the exact spelling first, else one that differs only in letter case.
const json* member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (equalFold(i.key(), key)) return &*i;
  return nullptr;
}

// Calls `f` with the value of `key` unless it is absent or null.
template <class F>
void with(const json& obj, std::string_view key, F&& f) {
  const json* v = member(obj, key);
  if (v && !v->is_null()) f(*v);
}

[[noreturn]] void badType(std::string_view key, const json& v) {
  throw Bad{format("%s: unexpected %s", key, v.type_name())};
}

void readString(const json& obj, std::string_view key, std::string& out) {
  with(obj, key, [&](const json& v) {
    if (!v.is_string()) badType(key, v);
    out = v.get<std::string>();
  });
}

void readBool(const json& obj, std::string_view key, bool& out) {
  with(obj, key, [&](const json& v) {
    if (!v.is_boolean()) badType(key, v);
    out = v.get<bool>();
  });
}

void readDouble(const json& obj, std::string_view key, double& out) {
  with(obj, key, [&](const json& v) {
    if (!v.is_number()) badType(key, v);
    out = v.get<double>();
    if (!std::isfinite(out)) badType(key, v);
  });
}

// Only a plain non-negative integer: no sign, fraction or exponent.
void readUint64(const json& obj, std::string_view key, uint64_t& out) {
  with(obj, key, [&](const json& v) {
    if (!v.is_number_unsigned()) badType(key, v);
    out = v.get<uint64_t>();
  });
}

void readTime(const json& obj, std::string_view key, Timestamp& out) {
  with(obj, key, [&](const json& v) {
    if (!v.is_string()) badType(key, v);
    auto t = parseRFC3339(v.get<std::string>());
    if (!t) throw Bad{format("%s: %s", key, t.error().text())};
    out = *t;
  });
}

void readStrings(const json& obj, std::string_view key, std::vector<std::string>& out) {
  with(obj, key, [&](const json& v) {
    if (!v.is_array()) badType(key, v);
    out.clear();
    for (const json& e : v) {
      if (e.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!e.is_string()) badType(key, e);
      out.push_back(e.get<std::string>());
    }
  });
}

// An object where a record stands; null means the empty record.
const json& object(const json& v, std::string_view key) {
  if (!v.is_object()) badType(key, v);
  return v;
}

UserView decodeUser(const json& o) {
  UserView u;
  readString(o, "name", u.Name);
  readString(o, "phone", u.Phone);
  readString(o, "plan_id", u.PlanID);
  readTime(o, "expires_at", u.ExpiresAt);
  readUint64(o, "used_bytes", u.UsedBytes);
  readDouble(o, "used_seconds", u.UsedSeconds);
  return u;
}

Plan decodePlan(const json& o) {
  Plan p;
  readString(o, "id", p.ID);
  readString(o, "name", p.Name);
  readDouble(o, "monthly_hours", p.MonthlyHours);
  readDouble(o, "monthly_gb", p.MonthlyGB);
  readBool(o, "free", p.Free);
  return p;
}

Region decodeRegion(const json& o) {
  Region r;
  readString(o, "link_id", r.LinkID);
  readString(o, "relay", r.Relay);
  readString(o, "exit", r.Exit);
  readString(o, "region", r.Region);
  readBool(o, "online", r.Online);
  readString(o, "endpoint", r.Endpoint);
  readString(o, "config", r.Config);
  return r;
}

Game decodeGame(const json& o) {
  Game g;
  readString(o, "id", g.ID);
  readString(o, "name", g.Name);
  readStrings(o, "exe", g.Exe);
  readString(o, "region", g.Region);
  readBool(o, "free", g.Free);
  readBool(o, "launcher", g.Launcher);
  readString(o, "mode", g.Mode);
  readStrings(o, "login_domains", g.LoginDomains);
  return g;
}

// A list of records; a null element is the empty record.
template <class T, class Decode>
void readRecords(const json& obj, std::string_view key, std::vector<T>& out, Decode decode) {
  with(obj, key, [&](const json& v) {
    if (!v.is_array()) badType(key, v);
    out.clear();
    for (const json& e : v) out.push_back(e.is_null() ? T{} : decode(object(e, key)));
  });
}

RemoteConfig decodeRemote(const json& o) {
  RemoteConfig rc;
  readRecords(o, "games", rc.Games, decodeGame);
  readStrings(o, "blocked_apps", rc.BlockedApps);
  with(o, "flags", [&](const json& v) {
    if (!v.is_object()) badType("flags", v);
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it->is_null()) {
        rc.Flags[it.key()] = false;
        continue;
      }
      if (!it->is_boolean()) badType("flags", *it);
      rc.Flags[it.key()] = it->get<bool>();
    }
  });
  readString(o, "min_app_version", rc.MinAppVersion);
  readString(o, "latest_app_version", rc.LatestAppVersion);
  readString(o, "app_download_url", rc.AppDownloadURL);
  readString(o, "app_sha256", rc.AppSHA256);
  readString(o, "app_signature", rc.AppSignature);
  return rc;
}

}  // namespace

Result<AppConfig> decodeAppConfigJSON(const json& j) {
  AppConfig c;
  if (j.is_null()) return c;  // a null document leaves everything empty
  try {
    const json& o = object(j, "config");
    with(o, "user", [&](const json& v) { c.User = decodeUser(object(v, "user")); });
    readBool(o, "allowed", c.Allowed);
    readString(o, "reason", c.Reason);
    with(o, "plan", [&](const json& v) { c.Plan = decodePlan(object(v, "plan")); });
    readRecords(o, "regions", c.Regions, decodeRegion);
    with(o, "remote_config", [&](const json& v) { c.RemoteConfig = decodeRemote(object(v, "remote_config")); });
  } catch (const Bad& b) {
    return fail(b.why);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  return c;
}

Result<AppConfig> decodeAppConfig(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("config: not valid JSON");
  return decodeAppConfigJSON(j);
}

// ---- Encoding ----------------------------------------------------------------------------------

namespace {

// Whole numbers are written without a fraction, as the panel writes them.
json number(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9007199254740992.0)
    return static_cast<int64_t>(d);
  return d;
}

json strings(const std::vector<std::string>& v) {
  json a = json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

json toJSON(const Timestamp& t) { return formatRFC3339(t); }

json toJSON(const UserView& u) {
  return json{{"name", u.Name},
              {"phone", u.Phone},
              {"plan_id", u.PlanID},
              {"expires_at", formatRFC3339(u.ExpiresAt)},
              {"used_bytes", u.UsedBytes},
              {"used_seconds", number(u.UsedSeconds)}};
}

json toJSON(const Plan& p) {
  return json{{"id", p.ID},
              {"name", p.Name},
              {"monthly_hours", number(p.MonthlyHours)},
              {"monthly_gb", number(p.MonthlyGB)},
              {"free", p.Free}};
}

json toJSON(const std::optional<Plan>& p) { return p ? toJSON(*p) : json(nullptr); }

json toJSON(const Region& r) {
  return json{{"link_id", r.LinkID}, {"relay", r.Relay},       {"exit", r.Exit},    {"region", r.Region},
              {"online", r.Online},  {"endpoint", r.Endpoint}, {"config", r.Config}};
}

json toJSON(const Game& g) {
  return json{{"id", g.ID},
              {"name", g.Name},
              {"exe", strings(g.Exe)},
              {"region", g.Region},
              {"free", g.Free},
              {"launcher", g.Launcher},
              {"mode", g.Mode},
              {"login_domains", strings(g.LoginDomains)}};
}

json toJSON(const RemoteConfig& rc) {
  json games = json::array();
  for (const auto& g : rc.Games) games.push_back(toJSON(g));
  json flags = json::object();
  for (const auto& [k, v] : rc.Flags) flags[k] = v;
  return json{{"games", games},
              {"blocked_apps", strings(rc.BlockedApps)},
              {"flags", flags},
              {"min_app_version", rc.MinAppVersion},
              {"latest_app_version", rc.LatestAppVersion},
              {"app_download_url", rc.AppDownloadURL},
              {"app_sha256", rc.AppSHA256},
              {"app_signature", rc.AppSignature}};
}

json toJSON(const AppConfig& c) {
  json regions = json::array();
  for (const auto& r : c.Regions) regions.push_back(toJSON(r));
  return json{{"user", toJSON(c.User)},       {"allowed", c.Allowed}, {"reason", c.Reason},
              {"plan", toJSON(c.Plan)},       {"regions", regions},   {"remote_config", toJSON(c.RemoteConfig)}};
}

std::string encodeAppConfig(const AppConfig& c) {
  return toJSON(c).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace orvik::app
