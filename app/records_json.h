// JSON encoding and decoding of the panel's records, for the few files that build or read JSON
// documents (the panel client, the state report, the panel simulator).
#pragma once

#include <nlohmann/json.hpp>

#include "app/records.h"

namespace orvik::app {

// Decodes with the rules of decodeAppConfig(); `j` may be any JSON value.
Result<AppConfig> decodeAppConfigJSON(const nlohmann::json& j);

// Encodings with the panel's keys, in the records' field order where the JSON type keeps one.
// The state report writes "user" and "plan" with these.
nlohmann::json toJSON(const Timestamp& t);  // its RFC 3339 text
nlohmann::json toJSON(const UserView& u);
nlohmann::json toJSON(const Plan& p);
nlohmann::json toJSON(const std::optional<Plan>& p);  // null when there is no plan
nlohmann::json toJSON(const Region& r);
nlohmann::json toJSON(const Game& g);
nlohmann::json toJSON(const RemoteConfig& rc);
nlohmann::json toJSON(const AppConfig& c);

}  // namespace orvik::app
