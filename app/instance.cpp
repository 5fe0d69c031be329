#include "app/instance.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "layout/layout.h"
#include "app/ui_listener.h"
#include "app/ui_token.h"
#include "base/log.h"

namespace orvik::app {

namespace asio = boost::asio;

namespace {

constexpr int kWaitPortTries = 60;
constexpr int kStartTries = 120;
constexpr auto kTryLimit = 200ms;
constexpr auto kForwardLimit = 300ms;
constexpr auto kTryPause = 250ms;
constexpr auto kSettle = 200ms;

// The environment's functions, the defaults where it leaves one empty.
bool probe(InstanceEnv& env, std::chrono::milliseconds limit) {
  return env.probe ? env.probe(limit) : portAnswers(layout::kUiPort, limit);
}
Result<std::string> readToken(InstanceEnv& env) {
  return env.readToken ? env.readToken() : readTokenFile(layout::tokenFile());
}
void openWindow(InstanceEnv& env, std::string_view url) {
  if (env.openWindow) {
    env.openWindow(url);
  } else {
    openClientWindow(url);
  }
}

// The listener is ours; otherwise the user is told, and nothing is handed over.
bool listenerIsOurs(InstanceEnv& env) {
  Result<> ok = env.checkListener ? env.checkListener() : checkUiListener(layout::kUiPort);
  if (ok) return true;
  log::logf("start: the UI port's listener is not this program: %s", ok.error().text());
  std::string text = std::string(kErrPortNotOurs) + ok.error().text();
  if (env.msgBox) {
    env.msgBox(text);
  } else {
    sys::msgBox(text);
  }
  return false;
}

}  // namespace

bool portAnswers(uint16_t port, std::chrono::milliseconds limit) {
  try {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    bool connected = false;
    asio::ip::tcp::endpoint ep(asio::ip::make_address_v4(std::string(layout::kUiHost)), port);
    sock.async_connect(ep, [&](const boost::system::error_code& ec) { connected = !ec; });
    io.run_for(limit);
    if (!io.stopped()) {
      boost::system::error_code ignored;
      sock.close(ignored);
      io.restart();
      io.run();
    }
    boost::system::error_code ignored;
    sock.close(ignored);
    return connected;
  } catch (const std::exception&) {
    return false;
  }
}

std::string uiUrl(std::string_view token) { return std::string(layout::kUiUrlPrefix) + std::string(token); }

sys::WindowOptions clientWindowOptions() { return {"--window-size=1120,760", layout::windowProfileDir(), false}; }

// Elevated (the forwarding start of an elevated second start, or an instance started elevated
// by hand), the window goes through the desktop's shell or does not open; the starter, never
// elevated, opens it directly.
void openClientWindow(std::string_view url) { sys::openUserWindow(url, clientWindowOptions()); }

InstanceEnv defaultInstanceEnv() { return InstanceEnv{}; }

void waitPortFree(InstanceEnv& env) {
  for (int i = 0; i < kWaitPortTries; i++) {
    if (!probe(env, kTryLimit)) return;
    env.clock.sleepFor(kTryPause);
  }
}

bool forwardToRunning(InstanceEnv& env) {
  if (!probe(env, kForwardLimit)) return false;
  if (!listenerIsOurs(env)) return true;
  if (Result<std::string> t = readToken(env)) openWindow(env, uiUrl(*t));
  return true;
}

bool waitForTaskInstance(InstanceEnv& env) {
  for (int i = 0; i < kStartTries; i++) {
    if (probe(env, kTryLimit)) {
      env.clock.sleepFor(kSettle);
      if (!listenerIsOurs(env)) return true;
      if (Result<std::string> t = readToken(env)) openWindow(env, uiUrl(*t));
      return true;
    }
    env.clock.sleepFor(kTryPause);
  }
  return false;
}

bool waitForElevatedInstance(InstanceEnv& env, std::string_view token) {
  for (int i = 0; i < kStartTries; i++) {
    if (probe(env, kTryLimit)) {
      if (listenerIsOurs(env)) openWindow(env, uiUrl(token));
      return true;
    }
    env.clock.sleepFor(kTryPause);
  }
  return false;
}

}  // namespace orvik::app
