// panel-sim: the panel simulator from a scenario file.
//
//   panel-sim SCENARIO.json [--listen 127.0.0.1:PORT] [--cert CERT.pem --key KEY.pem]
//
// Prints "panel-sim listening on <base address>" once it serves, then runs until interrupted.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tools/panel-sim/panel_sim.h"

namespace {

std::atomic<bool> quit{false};

void onSignal(int) { quit = true; }

int usage() {
  std::fprintf(stderr, "usage: panel-sim SCENARIO.json [--listen 127.0.0.1:PORT] [--cert CERT.pem --key KEY.pem]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario, listen = "127.0.0.1:0", cert, key;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--listen") {
      listen = value();
    } else if (a == "--cert") {
      cert = value();
    } else if (a == "--key") {
      key = value();
    } else if (!a.empty() && a[0] != '-' && scenario.empty()) {
      scenario = a;
    } else {
      return usage();
    }
  }
  if (scenario.empty()) return usage();
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return usage();
  std::string host = listen.substr(0, colon);
  int port = std::atoi(listen.c_str() + colon + 1);
  if (port < 0 || port > 65535) return usage();

  auto sim = orvik::panelsim::PanelSim::FromFile(scenario);
  if (!sim) {
    std::fprintf(stderr, "panel-sim: %s\n", sim.error().what());
    return 1;
  }
  auto bound = (*sim)->Start(host, static_cast<uint16_t>(port), cert, key);
  if (!bound) {
    std::fprintf(stderr, "panel-sim: %s\n", bound.error().what());
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("panel-sim listening on %s\n", (*sim)->baseURL().c_str());
  std::fflush(stdout);
  while (!quit) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (*sim)->Stop();
  return 0;
}
