#include "app/settings.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/settings_file.h"
#include "base/hex.h"
#include "base/text.h"
#include "layout/fs_path.h"
#include "sys/dpapi.h"

namespace orvik::app {

using nlohmann::json;

namespace {

// The stored form of a key protected for the user.
constexpr std::string_view kSealedPrefix = "dpapi:";

// The member for `key`: the exact spelling first, else one that differs only in letter case.
const json* member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (equalFold(i.key(), key)) return &*i;
  return nullptr;
}

// A value of the wrong type leaves that field as it was; the rest of the file still counts.
void readString(const json& o, std::string_view key, std::string& out) {
  const json* v = member(o, key);
  if (v && v->is_string()) out = v->get<std::string>();
}

void readBool(const json& o, std::string_view key, bool& out) {
  const json* v = member(o, key);
  if (v && v->is_boolean()) out = v->get<bool>();
}

// An object of booleans; null gives none at all.
void readSwitches(const json& o, std::string_view key, std::optional<std::map<std::string, bool>>& out) {
  const json* v = member(o, key);
  if (!v) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  if (!v->is_object()) return;
  if (!out) out.emplace();
  for (auto it = v->begin(); it != v->end(); ++it)
    if (it->is_boolean()) (*out)[it.key()] = it->get<bool>();
}

json switches(const std::map<std::string, bool>& m) {
  json o = json::object();  // ordered by std::map: ascending byte order
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// The key as it is kept on disk: protected for the user where the platform can, else as it is
// (in a file private to the user). Fails when protection is available but fails.
Result<std::string> storedKey(const Settings& s) {
  if (s.Key.empty() || !sys::userProtectionAvailable()) return s.Key;
  if (!s.sealedKey.empty() && s.sealedFor == s.Key) return s.sealedKey;
  auto sealed = sys::protectForUser(std::span(reinterpret_cast<const uint8_t*>(s.Key.data()), s.Key.size()));
  if (!sealed) return fail(sealed.error());
  s.sealedFor = s.Key;
  s.sealedKey = std::string(kSealedPrefix) + base64Encode(*sealed);
  return s.sealedKey;
}

// The key from its stored form; a protected one that cannot be opened (another user, another
// machine) reads as no key, and the user signs in again.
std::string openKey(Settings& s, const std::string& stored) {
  if (!stored.starts_with(kSealedPrefix)) return stored;  // an older plain value, protected at the next save
  auto raw = base64Decode(std::string_view(stored).substr(kSealedPrefix.size()));
  if (!raw) return "";
  auto plain = sys::unprotectForUser(*raw);
  if (!plain) return "";
  std::string key(plain->begin(), plain->end());
  s.sealedFor = key;
  s.sealedKey = stored;
  return key;
}

}  // namespace

std::string encodeSettings(const Settings& s, std::string_view key) {
  nlohmann::ordered_json doc;
  doc["panel"] = s.Panel;
  doc["key"] = key;
  doc["games"] = switches(s.Games);
  doc["region"] = s.Region;
  doc["smart"] = s.Smart ? switches(*s.Smart) : json(nullptr);
  doc["system"] = s.System;
  doc["last_link"] = s.LastLink;
  doc["auto_connect"] = s.AutoConnect;
  doc["hold_when_down"] = s.HoldWhenDown;
  doc["direct_when_faster"] = s.DirectWhenFaster;
  doc["sessions"] = sessionsJson(s.Sessions);
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

Settings decodeSettings(std::string_view bytes, std::string* key) {
  Settings s;
  json j = json::parse(bytes, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    readString(j, "panel", s.Panel);
    readString(j, "key", *key);
    std::optional<std::map<std::string, bool>> games(std::move(s.Games));
    readSwitches(j, "games", games);
    s.Games = games ? std::move(*games) : std::map<std::string, bool>{};  // null reads as empty
    readString(j, "region", s.Region);
    readSwitches(j, "smart", s.Smart);
    readBool(j, "system", s.System);
    readString(j, "last_link", s.LastLink);
    readBool(j, "auto_connect", s.AutoConnect);
    readBool(j, "hold_when_down", s.HoldWhenDown);
    readBool(j, "direct_when_faster", s.DirectWhenFaster);
    if (const json* v = member(j, "sessions")) s.Sessions = sessionsFromJson(*v);
  }
  if (s.Panel.empty()) s.Panel = std::string(kDefaultPanel);
  return s;
}

Settings loadSettings() {
  std::optional<std::string> text = readOwnFile(layout::settingsFile());
  if (!text) return Settings{};
  std::string stored;
  Settings s = decodeSettings(*text, &stored);
  s.Key = openKey(s, stored);
  return s;
}

void save(const Settings& s) {
  try {
    auto key = storedKey(s);
    if (!key) return;  // never write the key in the clear where it can be protected
    replaceFile(layout::settingsFile(), encodeSettings(s, *key));
  } catch (const std::exception&) {
    // Dropped, as every failure of save.
  }
}

}  // namespace orvik::app
