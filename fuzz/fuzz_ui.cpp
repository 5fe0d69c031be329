// Any bytes as one request to the client's local UI: parsed by the HTTP server's parser with its
// limits, routed, guarded and answered by the UI routes over a Core with no panel (its address is
// a closed loopback port; the target runs in a network namespace of its own where it can).
// Checked: nothing crashes or throws out of a route; only a request with this server's loopback
// Host gets anything but 403 from a route, and an API route answers only with the token; every
// JSON reply parses and carries no <, > or & that could close a script element.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/core.h"
#include "app/panel.h"
#include "app/ui_handler.h"
#include "sys/http_server.h"

using namespace orvik;

namespace {

constexpr char kToken[] = "f3c1a9d27b5e4c608a1d9e2f7b3c5a40";

// Loopback only, where the process may make a network namespace (root); else the closed port
// and a short time limit keep panel requests quick.
void isolate() {
  if (unshare(CLONE_NEWNET) != 0) return;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  close(s);
}

struct World {
  sys::HttpServer server{app::uiServerOptions(kToken)};  // the client's limits, its admission included
  std::unique_ptr<app::Core> core;
  World() {
    app::Settings s;
    s.Panel = "http://127.0.0.1:1";
    core = std::make_unique<app::Core>(s, std::filesystem::temp_directory_path().string());
    app::UiHooks hooks{[](int) {}};
    app::uiHandler(server, *core, kToken, hooks);
  }
};

World* world;

bool hostIsOurs(const sys::HttpRequest& r) { return sys::loopbackHost(r, 0); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  isolate();
  static char dir[] = "/tmp/orvik-fuzz-ui-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  setenv("LOCALAPPDATA", dir, 1);
  std::atexit([] { std::filesystem::remove_all(dir); });
  app::panelHTTP().setTimeout(std::chrono::milliseconds(200));
  world = new World;  // never destroyed: a quit's task may still hold the routes
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The same request as the routes saw it, for the checks.
  sys::HttpServer probe;
  sys::HttpRequest seen;
  probe.SetFallback([&](const sys::HttpRequest& r) {
    seen = r;
    return sys::HttpResponse::text(200, "");
  });
  const bool parsed = probe.serveBytes(bytes).has_value();

  auto resp = world->server.serveBytes(bytes);
  if (!resp) return 0;
  if (!parsed) {
    if (resp->status != 413) std::abort();
    return 0;
  }
  const bool api = seen.path.starts_with("/api/");
  const bool route = api || seen.path == "/";
  if (route && resp->status != 403 && resp->status != 405 && resp->status != 404) {
    if (!hostIsOurs(seen)) std::abort();
    if (api && seen.header("X-OL") != kToken) std::abort();
    if (!api && seen.queryValue("t") != kToken) std::abort();
  }
  std::string type;
  for (const auto& [k, v] : resp->headers)
    if (strcasecmp(k.c_str(), "Content-Type") == 0) type = v;
  if (type.starts_with("application/json") && seen.method != "HEAD") {
    if (!nlohmann::json::accept(resp->body)) std::abort();
    if (resp->body.find_first_of("<>&") != std::string::npos) std::abort();
  }
  return 0;
}
