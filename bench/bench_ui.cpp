// The local UI under a flood from another local program: how long the page's state poll takes
// while 256 connections without the token hammer the server, against the same poll with no
// flood (the reference, same run).
//
// Floods (each of 256 connections reconnects as soon as the server closes it, so the pressure
// never lets up):
//   none         the reference
//   keepalive    keep-alive requests to an unknown path, no token
//   body1mb      a POST announcing a 1 MB body that never comes, no token
//   idle         connections that send nothing at all
// guarded:0 is the server as it was before its abuse limits (one cap of 256 connections, every
// request read whole and kept alive), for the keep-alive flood only: the other two would hold it
// for a minute per connection.
// Counters: max_ms (the slowest poll), over1s (polls slower than a second), failed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core.h"
#include "app/settings.h"
#include "app/ui_handler.h"
#include "sys/http_server.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace orvik;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr int kFloodConnections = 256;

enum Flood { None, KeepAlive, Body1MB, Idle };

struct Ui {
  explicit Ui(bool guarded)
      : core(app::Settings{}, ""),
        server(guarded ? app::uiServerOptions(kToken) : sys::HttpServerOptions{.headerTimeout = std::chrono::seconds(5)}) {
    app::uiHandler(server, core, kToken);
    port = server.Start("127.0.0.1", 0).value_or(0);
  }
  app::Core core;
  sys::HttpServer server;
  uint16_t port = 0;
};

// 256 connections of one kind, each reopened once the server ends it.
class Flooder {
 public:
  Flooder(uint16_t port, Flood kind) {
    if (kind == None) return;
    std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::string req = kind == KeepAlive ? "GET /nope HTTP/1.1\r\n" + host + "\r\n"
                      : kind == Body1MB ? "POST /api/login HTTP/1.1\r\n" + host + "Content-Length: 1048576\r\n\r\n"
                                        : "";
    for (int i = 0; i < kFloodConnections; i++) {
      workers_.emplace_back([this, port, req] {
        char buf[4096];
        while (!stop_.load()) {
          asio::io_context io;
          tcp::socket s(io);
          boost::system::error_code ec;
          s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
          if (ec) continue;
          // Sends, and sends again on the same connection while it stays open.
          while (!stop_.load()) {
            if (!req.empty()) asio::write(s, asio::buffer(req), ec);
            if (ec) break;
            s.read_some(asio::buffer(buf), ec);
            if (ec) break;
          }
          connects_++;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the flood under way
  }
  ~Flooder() {
    stop_ = true;
    for (auto& w : workers_) w.join();  // the server's deadlines end every blocked read
  }
  long connects() const { return connects_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> connects_{0};
  std::vector<std::thread> workers_;
};

// One state poll as the page makes it, on a keep-alive connection (opened anew when closed).
class Page {
 public:
  explicit Page(uint16_t port) : port_(port), sock_(io_) {}
  bool poll() {
    std::string req = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-OL: " + kToken + "\r\n\r\n";
    for (int attempt = 0; attempt < 2; attempt++) {
      boost::system::error_code ec;
      if (!sock_.is_open()) {
        sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
        if (ec) {
          sock_.close(ec);
          continue;
        }
      }
      asio::write(sock_, asio::buffer(req), ec);
      std::string got;
      char buf[16384];
      while (!ec) {
        size_t n = sock_.read_some(asio::buffer(buf), ec);
        got.append(buf, n);
        size_t h = got.find("\r\n\r\n");
        size_t cl = got.find("Content-Length: ");
        if (h != std::string::npos && cl < h && got.size() >= h + 4 + std::stoul(got.substr(cl + 16))) {
          return got.starts_with("HTTP/1.1 200");
        }
      }
      sock_.close(ec);
    }
    return false;
  }

 private:
  uint16_t port_;
  asio::io_context io_;
  tcp::socket sock_;
};

void BM_PagePollUnderFlood(benchmark::State& state) {
  Ui ui(state.range(1) != 0);
  if (ui.port == 0) {
    state.SkipWithError("the UI server did not start");
    return;
  }
  Flooder flood(ui.port, static_cast<Flood>(state.range(0)));
  Page page(ui.port);
  double maxMs = 0;
  long over1s = 0, failed = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = page.poll();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) failed++;
    if (ms > 1000) over1s++;
    if (ms > maxMs) maxMs = ms;
    state.SetIterationTime(ms / 1000);
  }
  state.counters["max_ms"] = maxMs;
  state.counters["over1s"] = static_cast<double>(over1s);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["flood_conns"] = static_cast<double>(flood.connects());
}

BENCHMARK(BM_PagePollUnderFlood)
    ->ArgNames({"flood", "guarded"})
    ->Args({None, 1})
    ->Args({KeepAlive, 1})
    ->Args({Body1MB, 1})
    ->Args({Idle, 1})
    ->Args({KeepAlive, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
