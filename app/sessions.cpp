// The relay sessions a connection holds beside the connected one, and each game server's path
// among them (docs/ARCHITECTURE.md, "Several relay sessions and the Router's path per server").
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "app/core.h"
#include "app/path_choice.h"
#include "base/format.h"
#include "base/log.h"
#include "route/engine.h"
#include "route/router.h"
#include "wg/config.h"
#include "wg/tunnel.h"

namespace orvik::app {

namespace {

std::string dotted(const route::Addr4& a) { return format("%d.%d.%d.%d", a[0], a[1], a[2], a[3]); }

}  // namespace

void Core::openSessions(uint64_t g, const std::vector<probeResult>& results, const AppConfig& c) {
  std::shared_ptr<route::Router> rt;
  std::shared_ptr<linkSender> sender;
  std::shared_ptr<route::Engine> eng;
  std::string primaryLink;
  bool systemWide;
  {
    std::lock_guard lk(mu_);
    if (!gen_.current(g) || !router_ || !sender_ || !eng_ || !region_) return;
    rt = router_;
    sender = sender_;
    eng = eng_;
    primaryLink = region_->LinkID;
    systemWide = settings_.System && c.RemoteConfig.flag(kFlagSystemWide);
  }
  uint8_t path = route::kPathPrimary + 1;
  for (const probeResult& r : results) {
    if (path >= route::kMaxPaths) break;
    if (!r.Err.empty() || r.LinkID == primaryLink) continue;
    auto tc = wg::ParseConfig(r.Config);
    if (!tc) continue;
    uint64_t id;
    {
      std::lock_guard lk(mu_);
      id = ++sessionIDs_;
    }
    auto made = newTunnel(*tc, g, path, id);
    if (!made) {
      log::logf("session %s: %v", r.Exit, made.error());
      continue;
    }
    route::Addr4 tunIP{};
    if (tc->Address) tunIP = *tc->Address;
    const sys::UdpAddr remote = made->tun->RemoteAddr();
    rt->SetPath(path, tunIP, tc->MTU);
    rt->SetSystemWide(systemWide, remote.port, remote.ip);
    made->tun->Start();
    auto rc = std::make_shared<routeCompare>([rt] { return rt->BusyRemotes(); }, *made->tun, tunIP, clock_, systemEcho());
    rc->Start();
    {
      std::unique_lock lk(made->cell->mu);
      made->cell->eng = eng;
      made->cell->routes = rc;
    }
    bool current;
    {
      std::lock_guard lk(mu_);
      current = gen_.current(g) && router_ == rt;
      if (current) held_[path] = {id, r, made->tun, made->cell, rc};
    }
    if (!current) {
      rc->Stop();
      made->tun->Close();
      return;
    }
    // Idle until the router sends some flow there: a keepalive and a rekey every 2 minutes.
    sender->use(path, made->tun);
    log::logf("session %d: %s (%s) held beside the connected relay", path, r.Exit, r.Endpoint);
    path++;
  }
  if (path == route::kPathPrimary + 1) return;
  std::stop_token cancelled;
  {
    std::lock_guard lk(mu_);
    if (!gen_.current(g)) return;
    cancelled = gen_.stopToken();
  }
  tasks_.go([this, cancelled](std::stop_token st) { choosePaths(st, cancelled); });
}

std::vector<Core::heldSession> Core::takeSessionsLocked() {
  std::vector<heldSession> out;
  for (uint8_t p = route::kPathPrimary + 1; p < route::kMaxPaths; p++) {
    if (held_[p].id == 0) continue;
    if (router_) router_->MovePath(p, route::kPathPrimary);
    if (sender_) sender_->use(p, nullptr);
    out.push_back(std::move(held_[p]));
    held_[p] = {};
  }
  return out;
}

void Core::stopSessions(std::vector<heldSession>& sessions) {
  for (heldSession& s : sessions) {
    if (s.routes) s.routes->Stop();  // it sends through the session's tunnel
    {
      std::unique_lock lk(s.cell->mu);
      s.cell->eng.reset();
      s.cell->routes.reset();
    }
    s.tun->Close();
  }
  sessions.clear();
}

void Core::onSessionLost(uint64_t id, uint8_t path) {
  std::shared_ptr<route::Router> rt;
  std::string exit;
  {
    std::lock_guard lk(mu_);
    if (path >= route::kMaxPaths || held_[path].id != id || !router_) return;
    rt = router_;
    exit = held_[path].region.Exit;
  }
  // The tunnel goes on trying its relay; the path choice takes it again once it answers.
  rt->MovePath(path, route::kPathPrimary);
  log::logf("session %d: %s stopped answering; its flows go through the connected relay", path, exit);
}

void Core::choosePaths(std::stop_token taskStop, std::stop_token cancelled) {
  std::stop_source stop;
  std::stop_callback onTask(taskStop, [&stop] { stop.request_stop(); });
  std::stop_callback onCancel(cancelled, [&stop] { stop.request_stop(); });
  auto ticker = clock_.ticker(routeCompare::kPeriod);
  while (ticker->wait(stop.get_token())) {
    struct pathSource {
      uint8_t path;
      std::shared_ptr<routeCompare> routes;
      std::shared_ptr<wg::Tunnel> tun;
    };
    std::vector<pathSource> sources;
    std::shared_ptr<route::Router> rt;
    {
      std::lock_guard lk(mu_);
      if (!router_ || !routeComparison_ || !tun_) continue;
      // While a failover moves the connected relay, the flows stay where they are.
      if (conn_ != connState::connected) continue;
      rt = router_;
      sources.push_back({route::kPathPrimary, routeComparison_, tun_});
      for (uint8_t p = route::kPathPrimary + 1; p < route::kMaxPaths; p++) {
        if (held_[p].id != 0) sources.push_back({p, held_[p].routes, held_[p].tun});
      }
    }
    if (sources.size() < 2) continue;
    std::vector<std::vector<routeCompare::figures>> figs;
    for (const pathSource& s : sources) figs.push_back(s.routes->Figures(kPathSamples));
    for (const routeCompare::figures& server : figs[0]) {
      std::vector<pathFigures> candidates;
      for (size_t i = 0; i < sources.size(); i++) {
        // A session whose relay is silent is no candidate.
        if (!sources[i].tun->Up() || !sources[i].tun->Live()) continue;
        for (const routeCompare::figures& f : figs[i]) {
          if (f.ip == server.ip) candidates.push_back({sources[i].path, f.tunnel, f.tunnelLoss});
        }
      }
      const uint8_t now = rt->ServerPath(server.ip);
      const uint8_t want = choosePath(now, candidates);
      if (want == now) continue;
      if (rt->SetServerPath(server.ip, want)) log::logf("path: %s now through session %d", dotted(server.ip), want);
    }
  }
}

nlohmann::json Core::routesWithPaths(nlohmann::json routes) {
  if (!routes.is_array() || !router_) return routes;
  struct pathReport {
    const Region* region;
    nlohmann::json figures;
  };
  std::vector<pathReport> reports;
  if (region_) reports.push_back({&*region_, routeComparison_->Report()});
  for (uint8_t p = route::kPathPrimary + 1; p < route::kMaxPaths; p++) {
    if (held_[p].id != 0) reports.push_back({&held_[p].region, held_[p].routes->Report()});
  }
  for (nlohmann::json& entry : routes) {
    const std::string ip = entry.value("ip", "");
    nlohmann::json paths = nlohmann::json::array();
    for (const pathReport& r : reports) {
      nlohmann::json rtt = nullptr, loss = 0;
      if (r.figures.is_array()) {
        for (const nlohmann::json& f : r.figures) {
          if (f.value("ip", "") != ip) continue;
          if (f["tunnel_ms"].is_number()) rtt = std::lround(f["tunnel_ms"].get<double>());
          loss = f["tunnel_loss"];
        }
      }
      paths.push_back({{"link_id", r.region->LinkID}, {"exit", r.region->Exit}, {"rtt_ms", rtt}, {"loss", loss}});
    }
    entry["paths"] = std::move(paths);
    std::string path = region_ ? region_->LinkID : "";
    route::Addr4 a{};
    if (std::sscanf(ip.c_str(), "%hhu.%hhu.%hhu.%hhu", &a[0], &a[1], &a[2], &a[3]) == 4) {
      const uint8_t p = router_->ServerPath(a);
      if (p == route::kPathDirect) {
        path = "direct";
      } else if (p != route::kPathPrimary && p < route::kMaxPaths && held_[p].id != 0) {
        path = held_[p].region.LinkID;
      }
    }
    entry["path"] = path;
  }
  return routes;
}

}  // namespace orvik::app
