#include "app/ui_handler.h"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/core.h"
#include "app/device_id.h"
#include "app/panel.h"
#include "app/panel_address.h"
#include "app/probe_all.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/secret.h"
#include "base/text.h"
#include "route/router.h"
#include "sys/shell.h"
#include "wg/tunnel.h"

namespace orvik::embedded {
std::span<const uint8_t> ui_index_html();
std::span<const uint8_t> ui_service_worker();
std::vector<std::pair<std::string_view, std::span<const uint8_t>>> ui_modules();
}

namespace orvik::app {

const char* const kErrIncompleteReply = "جواب سرور ناقصه";
const char* const kErrProbeWhileConnected = "موقع اتصال نمیشه سرورها رو تست کرد";
const char* const kErrBadAddress = "آدرس نامعتبر";
std::string pageCSP() { return sys::pagePolicy("'self'", "'self' data:"); }

namespace {

using nlohmann::json;
using sys::HttpRequest;
using sys::HttpResponse;

constexpr auto kQuitDelay = std::chrono::milliseconds(300);

// The UI server's limits (uiServerOptions).
constexpr auto kUiHeaderTimeout = std::chrono::seconds(5);
constexpr auto kUiBodyTimeout = std::chrono::seconds(5);
constexpr size_t kUiConnections = 256;
constexpr size_t kUiReservedConnections = 32;     // only for connections that carried the token
constexpr size_t kUiConnectionsPerAddress = 64;  // not yet proven, from one remote address

// Texts from the panel may hold invalid UTF-8; it is replaced rather than failing the reply.
std::string apiJSONValue(const json& v) { return sys::pageJSON(v.dump(-1, ' ', false, json::error_handler_t::replace)); }

// The page's replies name the bare type, without a charset.
HttpResponse apiReply(int status, std::string body) {
  HttpResponse resp = HttpResponse::json(status, std::move(body));
  resp.setHeader("Content-Type", "application/json");
  return resp;
}

HttpResponse jsonReply(const json& v) { return apiReply(200, apiJSONValue(v)); }
HttpResponse errorReply(const std::string& text) { return apiReply(400, apiJSONValue(json{{"error", text}})); }
HttpResponse errorReply(const Error& e) { return errorReply(e.text()); }
HttpResponse rawReply(std::string bytes) { return apiReply(200, std::move(bytes)); }
// The page's own code (its modules, its worker): the same for everyone.
HttpResponse scriptReply(std::span<const uint8_t> bytes) {
  HttpResponse resp = HttpResponse::text(200, std::string(bytes.begin(), bytes.end()), "text/javascript; charset=utf-8");
  resp.setHeader("Cache-Control", "no-store");
  return resp;
}
HttpResponse forbidden() { return HttpResponse::text(403, "forbidden\n"); }

// A request body decoded leniently: anything unreadable leaves every field empty.
class Body {
 public:
  explicit Body(const std::string& text) {
    try {
      json j = json::parse(text);
      if (j.is_object()) obj_ = std::move(j);
    } catch (const std::exception&) {
    }
  }
  std::string str(std::string_view key) const {
    const json* v = find(key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }
  bool flag(std::string_view key) const {
    const json* v = find(key);
    return v && v->is_boolean() && v->get<bool>();
  }

 private:
  // An exact key first, then one that differs only in letter case.
  const json* find(std::string_view key) const {
    if (!obj_.is_object()) return nullptr;
    auto exact = obj_.find(std::string(key));
    if (exact != obj_.end()) return &*exact;
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      if (equalFold(it.key(), key)) return &*it;
    }
    return nullptr;
  }
  json obj_ = json::object();
};

std::string cleanPanel(std::string_view panel) {
  std::string_view p = trimSpace(panel);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// The routes' shared state; every registered handler holds it, so it lives as long as the server's
// routes do.
class uiRoutes : public std::enable_shared_from_this<uiRoutes> {
 public:
  uiRoutes(Core& core, std::string token, UiHooks hooks, sys::HttpServer& server)
      : core_(core), token_(std::move(token)), hooks_(std::move(hooks)), server_(server) {
    // No static destructors: other tasks may still run when the process ends.
    if (!hooks_.exit) hooks_.exit = [](int code) {
      std::fflush(nullptr);
      std::_Exit(code);
    };
  }

  void install() {
    // Every handler holds this object through guardHost.
    server_.Handle("GET", "/", guardHost([this](const HttpRequest& r) { return page(r); }));
    // The page's modules are the program's own code, the same for everyone: no token, but the
    // Host check as everywhere.
    for (const auto& module : embedded::ui_modules()) {
      // Not a structured binding: clang 14 (the fuzz build) cannot capture one.
      const auto bytes = module.second;
      server_.Handle("GET", "/ui/" + std::string(module.first),
                     guardHost([bytes](const HttpRequest&) { return scriptReply(bytes); }));
    }
    // The page's service worker: the program's own code like the modules. A worker at the root
    // has the whole origin as its scope; the browser checks for a new one on every load.
    server_.Handle("GET", "/sw.js",
                   guardHost([](const HttpRequest&) { return scriptReply(embedded::ui_service_worker()); }));
    api("GET", "/api/state", [this](const HttpRequest&) { return state(); });
    api("POST", "/api/login", [this](const HttpRequest& r) { return login(Body(r.body)); });
    api("POST", "/api/otp/send", [this](const HttpRequest& r) { return otpSend(Body(r.body)); });
    api("POST", "/api/otp/verify", [this](const HttpRequest& r) { return otpVerify(Body(r.body)); });
    api("POST", "/api/logout", [this](const HttpRequest&) { return logout(); });
    api("POST", "/api/connect", [this](const HttpRequest&) {
      auto r = core_.Connect();
      // A connect that the user's Disconnect ended is no failure to show.
      return r || r.error().is(ConnectCancelled) ? state() : errorReply(r.error());
    });
    api("POST", "/api/disconnect", [this](const HttpRequest&) {
      core_.Disconnect();
      return state();
    });
    api("POST", "/api/refresh", [this](const HttpRequest&) {
      auto r = core_.refreshConfig();
      return r ? state() : errorReply(r.error());
    });
    api("POST", "/api/games", [this](const HttpRequest& r) { return games(Body(r.body)); });
    api("POST", "/api/system", [this](const HttpRequest& r) { return system(Body(r.body)); });
    api("POST", "/api/region", [this](const HttpRequest& r) {
      core_.SetRegion(Body(r.body).str("link_id"));
      return state();
    });
    api("POST", "/api/probe", [this](const HttpRequest&) { return probe(); });
    api("POST", "/api/plans", [this](const HttpRequest&) {
      auto raw = getPanelRaw(panel(), kPathPlans);
      return raw ? rawReply(std::move(*raw)) : errorReply(raw.error());
    });
    api("POST", "/api/buy", [this](const HttpRequest& r) { return buy(Body(r.body)); });
    api("POST", "/api/autoconnect", [this](const HttpRequest& r) {
      core_.SetAutoConnect(Body(r.body).flag("on"));
      return state();
    });
    api("POST", "/api/direct", [this](const HttpRequest& r) {
      core_.SetDirectWhenFaster(Body(r.body).flag("on"));
      return state();
    });
    api("POST", "/api/hold", [this](const HttpRequest& r) {
      core_.SetHoldWhenDown(Body(r.body).flag("on"));
      return state();
    });
    api("POST", "/api/paystatus", [this](const HttpRequest& r) {
      auto [base, key] = panelAndKey();
      auto raw = authedGetRaw(base, key, payStatusPath(Body(r.body).str("authority")));
      return raw ? rawReply(std::move(*raw)) : errorReply(raw.error());
    });
    api("POST", "/api/payments", [this](const HttpRequest&) {
      auto [base, key] = panelAndKey();
      auto raw = authedGetRaw(base, key, kPathPayments);
      return raw ? rawReply(std::move(*raw)) : errorReply(raw.error());
    });
    // Only checks the address: the page opens it itself in the player's own browser. This process
    // runs elevated and starts nothing for the page (a browser or URL handler started here would
    // run as Administrator).
    api("POST", "/api/openbrowser", [](const HttpRequest& r) {
      std::string url = Body(r.body).str("url");
      if (!url.starts_with("https://") || !sys::isWebUrl(url)) return errorReply(kErrBadAddress);
      return jsonReply(json{{"ok", true}});
    });
    api("POST", "/api/quit", [this](const HttpRequest&) {
      HttpResponse resp = jsonReply(json{{"ok", true}});
      // The task holds the routes, so a server stopped meanwhile leaves nothing dangling.
      resp.afterWrite = [self = shared_from_this()] {
        std::thread([self] {
          self->core_.Disconnect();
          std::this_thread::sleep_for(kQuitDelay);
          self->hooks_.exit(0);
        }).detach();
      };
      return resp;
    });
  }

 private:
  bool hostAllowed(const HttpRequest& r) const { return sys::loopbackHost(r, server_.port()); }

  sys::HttpHandler guardHost(sys::HttpHandler h) {
    return [self = shared_from_this(), h = std::move(h)](const HttpRequest& r) {
      return self->hostAllowed(r) ? h(r) : forbidden();
    };
  }

  void api(std::string method, std::string path, sys::HttpHandler h) {
    server_.Handle(std::move(method), std::move(path), guardHost([this, h = std::move(h)](const HttpRequest& r) {
                     if (!r.hasHeader("X-OL") || !constantTimeEqual(r.header("X-OL"), token_)) return forbidden();
                     return h(r);
                   }));
  }

  HttpResponse page(const HttpRequest& r) {
    // The first "t" only; compared over its whole length.
    if (!constantTimeEqual(r.queryValue("t"), token_)) return forbidden();
    auto html = embedded::ui_index_html();
    HttpResponse resp = HttpResponse::text(200, std::string(html.begin(), html.end()), "text/html; charset=utf-8");
    resp.setHeader("Cache-Control", "no-store");
    resp.setHeader("Content-Security-Policy", pageCSP());
    return resp;
  }

  HttpResponse state() { return jsonReply(core_.State()); }

  std::string panel() { return core_.settings().Panel; }
  std::pair<std::string, std::string> panelAndKey() {
    Settings s = core_.settings();
    return {s.Panel, s.Key};
  }

  HttpResponse login(const Body& b) {
    std::string asked = cleanPanel(b.str("panel"));
    if (!asked.empty()) {
      if (auto ok = checkPanelAddress(asked); !ok) return errorReply(ok.error());
    }
    auto r = core_.SignIn(std::string(trimSpace(b.str("key"))), asked);
    return r ? state() : errorReply(r.error());
  }

  HttpResponse otpSend(const Body& b) {
    std::string p = cleanPanel(b.str("panel"));
    if (!p.empty()) {
      if (auto ok = checkPanelAddress(p); !ok) return errorReply(ok.error());
    }
    std::string base = core_.UsePanel(p);
    auto reply = postPanel(base, kPathOtpSend, {{"phone", b.str("phone")}, {"device", deviceID()}});
    return reply ? jsonReply(*reply) : errorReply(reply.error());
  }

  HttpResponse otpVerify(const Body& b) {
    std::string base = panel();
    auto reply = postPanel(base, kPathOtpVerify, {{"phone", b.str("phone")}, {"code", b.str("code")}, {"device", deviceID()}});
    if (!reply) return errorReply(reply.error());
    const json& obj = *reply;
    auto key = obj.is_object() ? obj.find("app_key") : obj.end();
    if (!obj.is_object() || key == obj.end() || !key->is_string() || key->get<std::string>().empty()) {
      return errorReply(kErrIncompleteReply);
    }
    if (auto r = core_.AcceptKey(key->get<std::string>()); !r) return errorReply(r.error());
    json doc = core_.State();
    auto member = [&](const char* name) { return obj.contains(name) ? obj[name] : json(nullptr); };
    doc["free_plan"] = member("free_plan");
    doc["new_user"] = member("new_user");
    return jsonReply(doc);
  }

  HttpResponse logout() {
    core_.SignOut();
    return state();
  }

  HttpResponse games(const Body& b) {
    core_.SetGame(b.str("id"), b.flag("on"));
    return state();
  }

  HttpResponse system(const Body& b) {
    core_.SetSystemWide(b.flag("on"));
    return state();
  }

  HttpResponse probe() {
    auto r = core_.ProbeServers();
    if (r) return state();
    return errorReply(r.error().is(ConnectInProgress) ? std::string(kErrProbeWhileConnected) : r.error().text());
  }

  HttpResponse buy(const Body& b) {
    auto [base, key] = panelAndKey();
    if (key.empty()) return errorReply(errs::WrongKey);
    auto reply = authedPost(base, key, kPathPayStart, {{"plan_id", b.str("plan_id")}});
    return reply ? jsonReply(*reply) : errorReply(reply.error());
  }

  Core& core_;
  const std::string token_;
  UiHooks hooks_;
  sys::HttpServer& server_;
};

}  // namespace

std::string apiJSON(const std::string& dumped) { return sys::pageJSON(dumped); }

sys::HttpServerOptions uiServerOptions(std::string token) {
  sys::HttpServerOptions o;
  o.headerTimeout = kUiHeaderTimeout;
  o.ioTimeout = kUiBodyTimeout;
  o.maxConnections = kUiConnections;
  o.reservedConnections = kUiReservedConnections;
  o.maxPerAddress = kUiConnectionsPerAddress;
  o.admit = [token = std::move(token)](const HttpRequest& r) {
    if (r.hasHeader("X-OL")) return constantTimeEqual(r.header("X-OL"), token);
    return r.method == "GET" && r.path == "/" && constantTimeEqual(r.queryValue("t"), token);
  };
  return o;
}

void uiHandler(sys::HttpServer& server, Core& core, std::string token, UiHooks hooks) {
  std::make_shared<uiRoutes>(core, std::move(token), std::move(hooks), server)->install();
}

}  // namespace orvik::app
