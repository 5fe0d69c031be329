// The relay sessions a connection holds beside the connected one, and each game server's path
// among them (docs/ARCHITECTURE.md, "Several relay sessions and the Router's path per server").
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "app/core.h"
#include "app/failover.h"
#include "app/path_choice.h"
#include "base/format.h"
#include "base/log.h"
#include "route/echo4.h"
#include "route/engine.h"
#include "route/router.h"
#include "wg/config.h"
#include "wg/tunnel.h"

namespace orvik::app {

namespace {

std::string dotted(const route::Addr4& a) { return format("%d.%d.%d.%d", a[0], a[1], a[2], a[3]); }

}  // namespace

void Core::openSessions(uint64_t g, const std::vector<probeResult>& results, const AppConfig& c,
                        const std::string& leaveOut) {
  std::shared_ptr<route::Router> rt;
  std::shared_ptr<linkSender> sender;
  std::shared_ptr<route::Engine> eng;
  bool systemWide;
  {
    std::lock_guard lk(mu_);
    if (!gen_.current(g) || !router_ || !sender_ || !eng_ || !region_) return;
    // A region picked by hand holds stand-by sessions only for the failover to take.
    if (!settings_.Region.empty() && !c.RemoteConfig.flag(kFlagAutoSwitch)) return;
    rt = router_;
    sender = sender_;
    eng = eng_;
    systemWide = settings_.System && c.RemoteConfig.flag(kFlagSystemWide);
  }
  constexpr uint8_t kNoRoom = route::kMaxPaths, kHeld = 0xFF;
  // Slot 0 stays free for the live link: a failover's new tunnel always takes it.
  // A region that reaches a relay peer already in use (another name for the same server) counts
  // as held: a second session of one peer would take the relay's session from the first.
  auto slotFor = [this](const probeResult& r) -> uint8_t {
    const std::string& link = r.LinkID;
    if (region_ && (region_->LinkID == link || sameRelay(region_->Config, r.Config))) return kHeld;
    uint8_t free = kNoRoom;
    for (uint8_t p = route::kPathPrimary + 1; p < route::kMaxPaths; p++) {
      if (held_[p].id != 0) {
        if (held_[p].region.LinkID == link || sameRelay(held_[p].region.Config, r.Config)) return kHeld;
      } else if (p != primaryPath_ && free == kNoRoom) {
        free = p;
      }
    }
    return free;
  };
  for (const probeResult& r : results) {
    if (!r.Err.empty() || (!leaveOut.empty() && r.LinkID == leaveOut)) continue;
    uint8_t path;
    {
      std::lock_guard lk(mu_);
      if (!gen_.current(g)) return;
      path = slotFor(r);
    }
    if (path == kNoRoom) break;
    if (path == kHeld) continue;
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
      current = gen_.current(g) && router_ == rt && slotFor(r) == path;
      if (current) held_[path] = {id, r, made->tun, made->cell, rc, tunIP};
    }
    if (!current) {
      rc->Stop();
      made->tun->Close();
      return;
    }
    // Idle until the router sends some flow there: a keepalive and a rekey every 2 minutes.
    sender->use(path, made->tun);
    log::logf("session %d: %s (%s) held beside the connected relay", path, r.Exit, r.Endpoint);
  }
  std::stop_token cancelled;
  {
    std::lock_guard lk(mu_);
    if (!gen_.current(g)) return;
    bool any = false;
    for (const heldSession& h : held_) any = any || h.id != 0;
    cancelled = gen_.stopToken();
    // The tasks run for the connection's life; a later call only fills the slots.
    if (!any || sessionTasks_ == cancelled) return;
    sessionTasks_ = cancelled;
  }
  tasks_.go([this, cancelled](std::stop_token st) { choosePaths(st, cancelled); });
  tasks_.go([this, cancelled](std::stop_token st) { watchSessions(st, cancelled); });
}

void Core::reopenSessions(const std::string& leaveOut) {
  uint64_t g;
  std::vector<probeResult> results;
  AppConfig c;
  {
    std::lock_guard lk(mu_);
    if (conn_ != connState::connected || !cfg_) return;
    g = gen_.currentNumber();
    results = probes_;
    c = *cfg_;
  }
  // Off the caller's task: each new tunnel resolves and binds before it starts.
  tasks_.go([this, g, results = std::move(results), c = std::move(c), leaveOut](std::stop_token) {
    openSessions(g, results, c, leaveOut);
  });
}

std::vector<Core::heldSession> Core::takeSessionsLocked() {
  std::vector<heldSession> out;
  for (uint8_t p = route::kPathPrimary; p < route::kMaxPaths; p++) {
    if (held_[p].id == 0) continue;
    if (router_) router_->MovePath(p, primaryPath_);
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
  uint8_t to;
  {
    std::lock_guard lk(mu_);
    if (path >= route::kMaxPaths || !router_) return;
    if (id == primaryID_ && path == primaryPath_) {
      // A session that became the connected one: its loss is the connection's.
      const uint64_t g = gen_.currentNumber();
      tasks_.go([this, g](std::stop_token st) { onRelayLost(g, st); });
      return;
    }
    if (held_[path].id != id) return;
    rt = router_;
    exit = held_[path].region.Exit;
    to = primaryPath_;
  }
  // The tunnel goes on trying its relay; the path choice takes it again once it answers.
  rt->MovePath(path, to);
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
    bool direct;
    {
      std::lock_guard lk(mu_);
      if (!router_ || !routeComparison_ || !tun_) continue;
      // While a failover moves the connected relay, the flows stay where they are.
      if (conn_ != connState::connected) continue;
      rt = router_;
      direct = settings_.DirectWhenFaster;
      sources.push_back({primaryPath_, routeComparison_, tun_});
      // A region picked by hand takes every flow; its held sessions only stand by.
      for (uint8_t p = route::kPathPrimary; p < route::kMaxPaths && settings_.Region.empty(); p++) {
        if (held_[p].id != 0) sources.push_back({p, held_[p].routes, held_[p].tun});
      }
    }
    if (sources.size() < 2 && !direct) continue;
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
      // The direct path as the connected relay's comparison measured it.
      if (direct) candidates.push_back({route::kPathDirect, server.direct, server.directLoss});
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
  for (uint8_t p = route::kPathPrimary; p < route::kMaxPaths; p++) {
    if (held_[p].id != 0) reports.push_back({&held_[p].region, held_[p].routes->Report()});
  }
  std::vector<route::Addr4> servers;
  for (const routeCompare::figures& f : routeComparison_->Figures(1)) servers.push_back(f.ip);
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
    for (const route::Addr4& a : servers) {
      if (dotted(a) != ip) continue;
      const uint8_t p = router_->ServerPath(a);
      if (p == route::kPathDirect) {
        path = "direct";
      } else if (p != primaryPath_ && p < route::kMaxPaths && held_[p].id != 0) {
        path = held_[p].region.LinkID;
      }
    }
    entry["path"] = path;
  }
  return routes;
}

Core::heldSession Core::promoteLocked(uint8_t path, std::shared_ptr<livePinger>& oldPinger) {
  heldSession next = std::move(held_[path]);
  held_[path] = {};
  heldSession old{primaryID_, region_.value_or(Region{}), std::move(tun_), std::move(cell_), std::move(routeComparison_),
                  {}};
  const uint8_t was = primaryPath_;
  // The lost relay's flows and servers go with the connection; the old tunnel's late reports
  // count for nothing from here.
  router_->MovePath(was, path);
  router_->SetPrimary(path);
  sender_->use(was, nullptr);
  gen_.adopt(gen_.issue());
  primaryPath_ = path;
  primaryID_ = next.id;
  tun_ = next.tun;
  cell_ = next.cell;
  routeComparison_ = next.routes;
  region_ = next.region;
  if (pinger_) pinger_->Stop();
  oldPinger = std::move(pinger_);
  pinger_ = startPinger(tun_->RemoteAddr().ip, clock_, systemEcho(), tunnelLive(tun_));
  router_->SetLinkDown(false);  // the kill switch lets the game's packets into the new session
  conn_ = connState::connected;
  lastErr_.clear();
  notice_ = kNoticeSwitched;
  settings_.LastLink = next.region.LinkID;
  save(settings_);
  return old;
}

void Core::watchSessions(std::stop_token taskStop, std::stop_token cancelled) {
  constexpr auto kCheck = std::chrono::milliseconds(250);
  constexpr auto kSilence = std::chrono::seconds(1);
  std::stop_source stop;
  std::stop_callback onTask(taskStop, [&stop] { stop.request_stop(); });
  std::stop_callback onCancel(cancelled, [&stop] { stop.request_stop(); });
  auto ticker = clock_.ticker(kCheck);
  wg::Tunnel* watched = nullptr;
  wg::Stats last{};
  std::optional<Clock::Mono> unanswered;  // data went out since then, and nothing came back
  bool asked = false;                     // the other sessions were asked during this silence
  uint16_t probeSeq = 0x8000;             // apart from the route comparison's own numbers
  while (ticker->wait(stop.get_token())) {
    std::shared_ptr<wg::Tunnel> primary;
    struct candidate {
      uint8_t path;
      std::shared_ptr<wg::Tunnel> tun;
      route::Addr4 tunIP;
    };
    std::vector<candidate> others;
    std::shared_ptr<route::Router> rt;
    {
      std::lock_guard lk(mu_);
      if (conn_ != connState::connected || !tun_ || !router_) continue;
      if (!cfg_ || !cfg_->RemoteConfig.flag(kFlagAutoSwitch)) continue;
      // A region picked by hand waits for the tunnel's own verdict (OnLost): a short outage of
      // its path is weather, not a reason to leave the player's choice.
      if (!settings_.Region.empty()) continue;
      primary = tun_;
      rt = router_;
      for (uint8_t p = route::kPathPrimary; p < route::kMaxPaths; p++) {
        if (held_[p].id != 0) others.push_back({p, held_[p].tun, held_[p].tunIP});
      }
    }
    const Clock::Mono now = clock_.now();
    const wg::Stats st = primary->Stats();
    if (primary.get() != watched) {
      watched = primary.get();
      last = st;
      unanswered.reset();
      asked = false;
      continue;
    }
    if (st.LastRx != last.LastRx) {
      unanswered.reset();
      asked = false;
    } else if (st.TxBytes != last.TxBytes && !unanswered) {
      unanswered = now;
    }
    last = st;
    if (!unanswered || now - *unanswered < kSilence) continue;
    // Silent for a second while the game waited. Whether the network is up shows through the
    // other sessions: each is asked once, with an echo to the game's busiest server, and one that
    // answered after the silence began takes over.
    if (!asked) {
      asked = true;
      std::vector<route::busyRemote> busy = rt->BusyRemotes(1);
      if (!busy.empty()) {
        for (const candidate& c : others) {
          std::array<uint8_t, route::kEcho4Size> echo{};
          route::buildEcho4(echo, c.tunIP, busy[0].ip, routeCompare::kEchoId, ++probeSeq);
          c.tun->Send(echo);
        }
      }
    }
    const candidate* best = nullptr;
    Clock::Duration bestRTT{};
    for (const candidate& c : others) {
      if (!c.tun->Up() || !c.tun->Live()) continue;
      const wg::Stats cs = c.tun->Stats();
      if (cs.LastRx <= *unanswered) continue;
      if (!best || cs.HandshakeRTT < bestRTT) best = &c, bestRTT = cs.HandshakeRTT;
    }
    if (!best) continue;
    heldSession old;
    std::shared_ptr<livePinger> oldPinger;
    std::string exit;
    {
      std::lock_guard lk(mu_);
      if (conn_ != connState::connected || tun_ != primary || held_[best->path].tun != best->tun) continue;
      old = promoteLocked(best->path, oldPinger);
      exit = region_->Exit;
    }
    oldPinger.reset();  // joins its sampling task, which may sit in one echo
    log::logf("failover: the connected relay is silent; %s, held beside it, carries the connection now", exit);
    const std::string lostLink = old.region.LinkID;
    std::vector<heldSession> gone;
    gone.push_back(std::move(old));
    stopSessions(gone);
    reopenSessions(lostLink);
    unanswered.reset();
    asked = false;
  }
}

}  // namespace orvik::app
