#include "setup/page_server.h"

#include <array>
#include <nlohmann/json.hpp>

#include "layout/layout.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/secret.h"
#include "base/text.h"
#include "setup/tools.h"
#include "setup/worker.h"
#include "wg/crypto.h"

namespace orvik::setup {

const char* const kErrCannotStart = "نصبکننده نمیتونه شروع کنه: ";
// The installer's page keeps its script inline: it is small and never grows beyond one screen.
std::string pageCSP() { return sys::pagePolicy("'unsafe-inline'", "'self'"); }

namespace {

using nlohmann::json;
using sys::HttpRequest;
using sys::HttpResponse;

// As the client's API writes JSON: <, > and & escaped, a newline at the end.
HttpResponse jsonReply(int status, const json& v) {
  return HttpResponse::text(status, sys::pageJSON(v.dump(-1, ' ', false, json::error_handler_t::replace)),
                            "application/json");
}

HttpResponse okReply() { return jsonReply(200, json{{"ok", true}}); }
HttpResponse forbidden() { return HttpResponse::text(403, "forbidden\n"); }

// The install may wait for the user at the elevation prompt for as long as they like, and the
// process ends on its own after two idle minutes: no request limit of the server applies.
sys::HttpServerOptions untimed() {
  constexpr auto day = std::chrono::hours(24);
  sys::HttpServerOptions o;
  o.headerTimeout = day;
  o.ioTimeout = day;
  return o;
}

}  // namespace

std::string pageToken() {
  std::array<uint8_t, 16> raw{};
  wg::randomBytes(raw);
  std::string t = toHex(raw);
  wipe(raw);
  return t;
}

PageServer::PageServer(PageEnv env, std::string token) : env_(std::move(env)), token_(std::move(token)) {}

PageServer::~PageServer() {
  if (server_) server_->Stop();
}

int64_t PageServer::nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(env_.clock.wallNow().time_since_epoch()).count();
}

Result<uint16_t> PageServer::Start() {
  lastCall_.store(nowSeconds());
  server_ = std::make_unique<sys::HttpServer>(untimed());
  auto route = [this](std::string method, std::string path, sys::HttpHandler h) {
    server_->Handle(std::move(method), std::move(path), [this, h = std::move(h)](const HttpRequest& r) {
      return hostAllowed(r) ? h(r) : forbidden();
    });
  };
  auto api = [&](std::string method, std::string path, sys::HttpHandler h) {
    route(std::move(method), std::move(path), [this, h = std::move(h)](const HttpRequest& r) { return guarded(r, h); });
  };
  // "/" is the root path only: every other path falls through to the server's not found.
  route("GET", "/", [this](const HttpRequest& r) { return page(r); });
  route("GET", "/icon.png", [this](const HttpRequest&) {
    return HttpResponse::text(200, std::string(env_.icon.begin(), env_.icon.end()), "image/png");
  });
  api("GET", "/api/info", [this](const HttpRequest&) { return info(); });
  api("POST", "/api/install", [this](const HttpRequest& r) { return installRoute(r); });
  api("POST", "/api/launch", [this](const HttpRequest&) { return launch(); });
  api("POST", "/api/close", [this](const HttpRequest&) { return finish(); });
  api("POST", "/api/ping", [](const HttpRequest&) { return okReply(); });
  return server_->Start(std::string(layout::kUiHost), 0);
}

uint16_t PageServer::port() const { return server_ ? server_->port() : 0; }

std::string PageServer::windowUrl() const { return format("http://%s:%d/?t=%s", layout::kUiHost, port(), token_); }

bool PageServer::hostAllowed(const HttpRequest& r) const { return sys::loopbackHost(r, port()); }

HttpResponse PageServer::guarded(const HttpRequest& r, const sys::HttpHandler& h) {
  if (!r.hasHeader("X-OL") || !constantTimeEqual(r.header("X-OL"), token_)) return forbidden();
  lastCall_.store(nowSeconds());
  return h(r);
}

HttpResponse PageServer::page(const HttpRequest& r) {
  // The first "t" only, compared over its whole length.
  std::string t;
  for (const auto& [name, value] : r.query) {
    if (name == "t") {
      t = value;
      break;
    }
  }
  if (!constantTimeEqual(t, token_)) return forbidden();
  HttpResponse resp =
      HttpResponse::text(200, std::string(env_.page.begin(), env_.page.end()), "text/html; charset=utf-8");
  resp.setHeader("Content-Security-Policy", pageCSP());
  return resp;
}

HttpResponse PageServer::info() {
  return jsonReply(200, json{{"dir", installDir()},
                             {"installed", installedVersion(env_.runner)},
                             {"version", std::string(layout::kAppVersion)}});
}

HttpResponse PageServer::installRoute(const HttpRequest& r) {
  Result<> done = env_.install(decodeOptions(r.body));
  if (!done) return jsonReply(400, json{{"error", done.error().text()}});
  return okReply();
}

HttpResponse PageServer::launch() {
  sys::Command c;
  c.program = layout::programFile();
  c.wait = false;
  c.noConsole = false;
  c.show = true;
  env_.runner.run(c);  // the client reports its own failures
  return finish();
}

HttpResponse PageServer::finish() {
  HttpResponse resp = okReply();
  // The server no longer waits for this once the reply is out: it holds the signal, not us.
  resp.afterWrite = [done = done_] { done.request_stop(); };
  return resp;
}

PageEnd PageServer::watch() {
  std::stop_token done = done_.get_token();
  for (;;) {
    if (!env_.clock.sleepFor(kWatchPeriod, done) || done.stop_requested()) {
      env_.clock.sleepFor(kDoneDelay);
      return PageEnd::Done;
    }
    if (nowSeconds() - lastCall_.load() > std::chrono::seconds(kIdleEnd).count()) return PageEnd::Idle;
  }
}

}  // namespace orvik::setup
