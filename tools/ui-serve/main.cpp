// ui-serve: the client's UI handler over a real Core, without the rest of the client, so the page
// can be driven in a browser on any machine.
//
//   orvik-ui-server [--port=PORT] [--token=TOKEN] [--data-dir=DIR]
//                   [--scenario=FILE | --panel=URL] [--exe-dir=DIR]
//
// --port (else $ORVIK_UI_PORT, else a free one) is the loopback port to serve on. --token (else a
// fresh random one) is the page's token. --data-dir becomes LOCALAPPDATA, the home of
// settings.json. The panel is a panel simulator started in this process, from --scenario or from
// the scenario built in; --panel points the Core at a running panel instead. The Core's
// capture library comes from --exe-dir, by default the fake capture driver of this build.
//
// Prints "ui-serve listening on <page address>" and "ui-serve panel <panel address>" once it
// serves, then runs until SIGTERM/SIGINT or the page's quit route.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "app/core.h"
#include "layout/scoped_env.h"
#include "app/settings.h"
#include "app/ui_handler.h"
#include "app/ui_token.h"
#include "sys/http_server.h"
#include "tools/panel-sim/panel_sim.h"

namespace orvik::embedded {
std::span<const uint8_t> ui_serve_scenario();
}

namespace {

std::atomic<bool> quit{false};

void onSignal(int) { quit = true; }

int usage() {
  std::fprintf(stderr,
               "usage: orvik-ui-server [--port=PORT] [--token=TOKEN] [--data-dir=DIR] "
               "[--scenario=FILE | --panel=URL] [--exe-dir=DIR]\n");
  return 2;
}

bool parsePort(const std::string& text, uint16_t& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  int v = std::atoi(text.c_str());
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvik;
  std::string token, dataDir, scenario, panel, exeDir = ORVIK_FAKEDIVERT_DIR;
  std::string portText = std::getenv("ORVIK_UI_PORT") ? std::getenv("ORVIK_UI_PORT") : "0";
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    auto take = [&](std::string_view name, std::string& out) {
      if (!a.starts_with(name)) return false;
      out = std::string(a.substr(name.size()));
      return true;
    };
    if (!take("--port=", portText) && !take("--token=", token) && !take("--data-dir=", dataDir) &&
        !take("--scenario=", scenario) && !take("--panel=", panel) && !take("--exe-dir=", exeDir)) {
      return usage();
    }
  }
  uint16_t port = 0;
  if (!parsePort(portText, port) || (!scenario.empty() && !panel.empty())) return usage();
  if (token.empty()) token = app::newToken();
  if (!dataDir.empty()) layout::setEnv("LOCALAPPDATA", dataDir);

  std::unique_ptr<panelsim::PanelSim> sim;
  if (panel.empty()) {
    auto made = [&] {
      if (!scenario.empty()) return panelsim::PanelSim::FromFile(scenario);
      auto bytes = embedded::ui_serve_scenario();
      return panelsim::PanelSim::FromJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }();
    if (!made) {
      std::fprintf(stderr, "ui-serve: scenario: %s\n", made.error().what());
      return 1;
    }
    sim = std::move(*made);
    if (auto bound = sim->Start(); !bound) {
      std::fprintf(stderr, "ui-serve: panel simulator: %s\n", bound.error().what());
      return 1;
    }
    panel = sim->baseURL();
  }

  app::Settings settings = app::loadSettings();
  settings.Panel = panel;
  auto core = std::make_unique<app::Core>(std::move(settings), exeDir);

  sys::HttpServer server;
  app::uiHandler(server, *core, token);
  auto bound = server.Start("127.0.0.1", port);
  if (!bound) {
    std::fprintf(stderr, "ui-serve: %s\n", bound.error().what());
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::printf("ui-serve listening on %s/?t=%s\n", server.baseURL().c_str(), token.c_str());
  std::printf("ui-serve panel %s\n", panel.c_str());
  std::fflush(stdout);

  while (!quit) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.Stop();
  core.reset();
  if (sim) sim->Stop();
  return 0;
}
