// The panel server's API: five request functions that every exchange goes through, and the
// endpoints the client calls.
//
// The base address is the settings' panel value; every trailing "/" is removed before the
// endpoint's path is added. Requests that act for the user carry "Authorization: Bearer <key>".
// Every failure is an error whose text the page shows as it is. No function holds a lock; callers
// read the base and key under the Core's mutex and release it before calling.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "app/records.h"
#include "base/error.h"
#include "sys/http_client.h"

namespace orvik::app {

// The request went out with no response: unresolvable name, refused connection, TLS failure, the
// time limit, or a base address that is no valid URL.
extern const Error ErrPanelConnection;
// The configuration did not decode.
extern const Error ErrPanelUnreadable;
// "خطای سرور (%d)", for any other status than 200 (unless the panel's own text applies).
Error panelServerError(int status);

// Endpoints.
inline constexpr std::string_view kPathConfig = "/api/app/config";
inline constexpr std::string_view kPathOtpSend = "/api/app/otp/send";
inline constexpr std::string_view kPathOtpVerify = "/api/app/otp/verify";
inline constexpr std::string_view kPathPlans = "/api/app/plans";
inline constexpr std::string_view kPathPayStart = "/api/app/pay/start";
inline constexpr std::string_view kPathPayments = "/api/app/payments";
inline constexpr std::string_view kPathVersion = "/api/app/version";
// "/api/app/pay/status?a=" followed by the payment reference, escaped as a query component.
std::string payStatusPath(std::string_view authority);

// Body limits.
inline constexpr size_t kConfigMaxBytes = 4 << 20;
inline constexpr size_t kReplyMaxBytes = 1 << 20;
inline constexpr size_t kVersionMaxBytes = 64 << 10;

// The one client of every panel request (15 s for the whole request; tests shorten it).
sys::HttpClient& panelHTTP();

// GET base + "/api/app/config" with the key. 401: errs::WrongKey; another status than 200: the
// server error; a body that does not decode (or is over 4 MiB): ErrPanelUnreadable.
Result<AppConfig> fetchConfig(std::string_view base, std::string_view key);

using PanelBody = std::map<std::string, std::string>;

// POST base + path with the body map as a JSON object. Status 200: the reply as a JSON object (an
// empty one when the reply is not an object). Another status: the reply's "error" text when it is
// a non-empty string, else the server error.
Result<nlohmann::json> postPanel(std::string_view base, std::string_view path, const PanelBody& body);
// postPanel with the key.
Result<nlohmann::json> authedPost(std::string_view base, std::string_view key, std::string_view path,
                                  const PanelBody& body);

// GET base + path; status 200: the body's bytes unchanged (at most 1 MiB), else the server error.
Result<std::string> authedGetRaw(std::string_view base, std::string_view key, std::string_view path);
Result<std::string> getPanelRaw(std::string_view base, std::string_view path);

// The base with every trailing "/" removed, followed by the path.
std::string panelURL(std::string_view base, std::string_view path);

}  // namespace orvik::app
