#include "app/panel.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "app/panel_address.h"
#include "app/records_json.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/log.h"

namespace orvik::app {

using nlohmann::json;

const Error ErrPanelConnection("اتصال به سرور اورویک لین برقرار نشد");
const Error ErrPanelUnreadable("جواب سرور قابل خوندن نیست");

Error panelServerError(int status) { return errorf("خطای سرور (%d)", status); }

std::string payStatusPath(std::string_view authority) {
  return "/api/app/pay/status?a=" + sys::queryEscape(authority);
}

sys::HttpClient& panelHTTP() {
  static sys::HttpClient client(std::chrono::seconds(15));
  return client;
}

std::string panelURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

namespace {

struct Call {
  std::string_view method;
  std::string_view base;
  std::string_view path;
  std::string_view key;  // "" for none
  const std::string* body = nullptr;
  size_t maxBody;
};

// Sends one request; no response is the connection error, with the cause in the log.
Result<sys::HttpClientResponse> send(const Call& c) {
  // A stored address from before this rule, or written by another program: never contacted.
  if (auto ok = checkPanelAddress(c.base); !ok) return fail(ok.error());
  sys::HttpClientRequest req;
  req.method = std::string(c.method);
  req.url = panelURL(c.base, c.path);
  req.maxBody = c.maxBody;
  if (!c.key.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(c.key));
  if (c.body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *c.body;
  }
  auto resp = panelHTTP().Do(req);
  if (!resp) {
    // The path only: a payment reference is no secret, the key travels in a header.
    log::logf("panel: %s %s: %s", c.method, c.path, resp.error().text());
    return fail(ErrPanelConnection);
  }
  return resp;
}

// One JSON value from the start of the body, whatever follows it; null when there is none.
json firstValue(const std::string& body) {
  std::istringstream in(body);
  json j;
  try {
    in >> j;
  } catch (const json::exception&) {
    return nullptr;
  }
  return j;
}

Result<json> post(std::string_view base, std::string_view key, std::string_view path, const PanelBody& body) {
  std::string encoded;
  try {
    json obj = json::object();
    for (const auto& [k, v] : body) obj[k] = v;
    encoded = obj.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception& e) {
    return fail(format("panel: encode request: %s", e.what()));
  }
  auto resp = send(Call{"POST", base, path, key, &encoded, kReplyMaxBytes});
  if (!resp) return fail(resp.error());
  json reply = firstValue(resp->body);
  if (!reply.is_object()) reply = json::object();
  if (resp->status == 200) return reply;
  auto err = reply.find("error");
  if (err != reply.end() && err->is_string() && !err->get_ref<const std::string&>().empty())
    return fail(err->get<std::string>());
  return fail(panelServerError(resp->status));
}

Result<std::string> getRaw(std::string_view base, std::string_view key, std::string_view path) {
  auto resp = send(Call{"GET", base, path, key, nullptr, kReplyMaxBytes});
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(panelServerError(resp->status));
  return std::move(resp->body);
}

}  // namespace

Result<AppConfig> fetchConfig(std::string_view base, std::string_view key) {
  auto resp = send(Call{"GET", base, kPathConfig, key, nullptr, kConfigMaxBytes});
  if (!resp) return fail(resp.error());
  if (resp->status == 401) return fail(errs::WrongKey);
  if (resp->status != 200) return fail(panelServerError(resp->status));
  if (resp->truncated) return fail(ErrPanelUnreadable);
  auto cfg = decodeAppConfig(resp->body);
  if (!cfg) {
    log::logf("panel: config: %s", cfg.error().text());
    return fail(ErrPanelUnreadable);
  }
  return cfg;
}

Result<json> postPanel(std::string_view base, std::string_view path, const PanelBody& body) {
  return post(base, "", path, body);
}

Result<json> authedPost(std::string_view base, std::string_view key, std::string_view path, const PanelBody& body) {
  return post(base, key, path, body);
}

Result<std::string> authedGetRaw(std::string_view base, std::string_view key, std::string_view path) {
  return getRaw(base, key, path);
}

Result<std::string> getPanelRaw(std::string_view base, std::string_view path) { return getRaw(base, "", path); }

}  // namespace orvik::app
