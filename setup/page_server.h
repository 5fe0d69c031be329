// The installer's page process: its token, its HTTP routes on 127.0.0.1 (a port the system picks),
// the last-call time that every guarded call refreshes, the done signal of launch and close, and
// the watch that ends the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "setup/install.h"
#include "sys/command.h"
#include "sys/http_server.h"

namespace orvik::setup {

inline constexpr auto kWatchPeriod = std::chrono::seconds(2);
inline constexpr auto kIdleEnd = std::chrono::seconds(120);
inline constexpr auto kDoneDelay = std::chrono::milliseconds(500);  // so the answer reaches the page

extern const char* const kErrCannotStart;  // the listener could not be opened
std::string pageCSP();  // the page's Content-Security-Policy

// 32 lower-case hexadecimal characters from 16 cryptographic random bytes.
std::string pageToken();

struct PageEnv {
  Clock& clock = Clock::real();
  // Runs `reg query` for the installed version and starts the installed client.
  sys::CommandRunner& runner = sys::systemRunner();
  std::span<const uint8_t> page;  // the HTML page
  std::span<const uint8_t> icon;  // the PNG icon, served as /icon.png
  // The install with the user's choices (elevated or through the worker).
  std::function<Result<>(const options&)> install;
};

enum class PageEnd { Done, Idle };

class PageServer {
 public:
  PageServer(PageEnv env, std::string token);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Sets the last-call time, registers the routes and serves 127.0.0.1:0.
  Result<uint16_t> Start();
  uint16_t port() const;
  // http://127.0.0.1:<port>/?t=<token>
  std::string windowUrl() const;

  // Round after round of a new 2 s timer or the done signal: returns Done 500 ms after the done
  // signal, Idle at the first round that finds more than 120 s since the last guarded call.
  PageEnd watch();

  // Whether launch or close has put its value into the done signal.
  bool doneSignalled() const { return done_.stop_requested(); }

  // Seconds since 1970 of the last call that passed the guard (or of Start()).
  int64_t lastCall() const { return lastCall_.load(); }

 private:
  sys::HttpResponse guarded(const sys::HttpRequest& r, const sys::HttpHandler& h);
  bool hostAllowed(const sys::HttpRequest& r) const;
  sys::HttpResponse page(const sys::HttpRequest& r);
  sys::HttpResponse info();
  sys::HttpResponse installRoute(const sys::HttpRequest& r);
  sys::HttpResponse launch();
  sys::HttpResponse finish();
  int64_t nowSeconds();

  PageEnv env_;
  const std::string token_;
  std::atomic<int64_t> lastCall_{0};
  // The done signal: launch and close request a stop; the watch takes the first.
  std::stop_source done_;
  std::unique_ptr<sys::HttpServer> server_;
};

}  // namespace orvik::setup
