#include "app/failover.h"

#include <algorithm>

#include "app/core.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/log.h"
#include "route/engine.h"
#include "route/owner_cache.h"
#include "route/router.h"
#include "wg/config.h"
#include "wg/probe.h"
#include "wg/tunnel.h"

namespace orvik::app {

Clock::Duration failoverBackoff::next() {
  Clock::Duration w = wait_;
  wait_ = std::min<Clock::Duration>(wait_ * 2, kFailoverMaxWait);
  return w;
}

std::vector<Region> failoverCandidates(const AppConfig& cfg, const std::string& chosen, const std::string& leaveOut) {
  std::vector<Region> out;
  for (const Region& r : cfg.Regions) {
    if (!chosen.empty() && r.LinkID != chosen) continue;
    if (!leaveOut.empty() && r.LinkID == leaveOut) continue;
    out.push_back(r);
  }
  return out;
}

void Core::onRelayLost(uint64_t g, std::stop_token st) {
  bool autoSwitch;
  {
    std::lock_guard lk(mu);
    if (!gen.current(g) || state != "connected") return;
    relayLost = true;
    autoSwitch = cfg && cfg->RemoteConfig.flag(kFlagAutoSwitch);
  }
  // Without "auto_switch" the tunnel keeps trying its relay and the report shows the link down,
  // until the relay answers again or the tunnel gives up.
  if (autoSwitch) runFailover(g, st);
}

// Rounds until the connection stands on a relay that answers: the first round probes the other
// relays; when none answers, it waits (doubling, up to kFailoverMaxWait) and tries every relay
// again, the lost one too. The connection stays "connected" throughout, with the engine and the
// router's flows, so a game that keeps sending is carried again as soon as a relay answers.
void Core::runFailover(uint64_t g, std::stop_token taskStop) {
  std::optional<Region> lost;
  std::stop_token cancelled;
  {
    std::lock_guard lk(mu);
    if (!gen.current(g) || state != "connected" || !failover.empty()) return;
    failover = "switching";
    lastErr = kErrLinkLost;
    lost = region;
    cancelled = gen.stopToken();
  }
  log::logf("failover: %s stopped answering", lost ? lost->Exit : std::string("the relay"));
  std::stop_source stop;
  std::stop_callback onTask(taskStop, [&stop] { stop.request_stop(); });
  std::stop_callback onCancel(cancelled, [&stop] { stop.request_stop(); });

  failoverBackoff backoff;
  std::string leaveOut = lost ? lost->LinkID : "";
  for (;;) {
    AppConfig c;
    bool haveCfg;
    Clock::Mono at;
    std::string chosen;
    {
      std::lock_guard lk(mu);
      if (!gen.current(g)) return;
      if (tun && tun->Up() && tun->Live()) {
        // The lost relay answers again: the connection stays where it is.
        failover.clear();
        relayLost = false;
        lastErr.clear();
        log::line("failover: the relay answers again");
        return;
      }
      haveCfg = cfg.has_value();
      if (haveCfg) c = *cfg;
      at = cfgAt;
      chosen = set.Region;
    }
    bool asked = false;
    if (!haveCfg || clock_.now() - at >= kFailoverConfigAge) {
      asked = true;
      // A panel that cannot be reached leaves the configuration on hand, which serves.
      if (refreshConfig()) {
        std::lock_guard lk(mu);
        if (cfg) {
          c = *cfg;
          haveCfg = true;
        }
      }
    }
    std::vector<probeResult> results;
    if (haveCfg) {
      std::vector<Region> candidates = failoverCandidates(c, chosen, leaveOut);
      if (!candidates.empty()) {
        results = probeAll(candidates, [](Clock::Duration, const wg::Config& tc) {
          return wg::Probe(kFailoverProbeTimeout, tc);
        });
      }
    }
    {
      std::lock_guard lk(mu);
      if (!gen.current(g)) return;
      if (!results.empty()) {
        probes = results;
        if (!leaveOut.empty() && lost) {
          probeResult silent;
          static_cast<Region&>(silent) = *lost;
          silent.Err = kNoAnswer;
          probes.push_back(silent);
        }
      }
    }
    if (!results.empty() && results.front().Err.empty()) {
      auto r = switchTo(g, results.front(), c);
      if (r) {
        if (!asked) (void)refreshConfig();
        return;
      }
      log::logf("failover: %v", r.error());
    }
    Clock::Duration wait = backoff.next();
    {
      std::lock_guard lk(mu);
      if (!gen.current(g)) return;
      failover = "retrying";
    }
    log::logf("failover: no relay answered; trying again in %v", durationString(wait));
    if (!clock_.sleepFor(wait, stop.get_token())) return;
    {
      std::lock_guard lk(mu);
      if (!gen.current(g)) return;
      failover = "switching";
    }
    leaveOut.clear();  // the lost relay may be back
  }
}

Result<> Core::switchTo(uint64_t g, const probeResult& best, const AppConfig& c) {
  const Region server = best;
  auto tc = wg::ParseConfig(server.Config);
  if (!tc) return fail(tc.error());

  std::shared_ptr<route::Router> old;
  linkShape was;
  bool systemWide;
  uint64_t next;
  {
    std::lock_guard lk(mu);
    if (!gen.current(g) || !router) return fail(ConnectCancelled);
    old = router;
    was = shape_;
    systemWide = set.System && c.RemoteConfig.flag(kFlagSystemWide);
    next = gen.issue();
  }
  route::Addr4 tunIP{};
  if (tc->Address) tunIP = *tc->Address;
  // The translations and learned login addresses are the game's running flows: the router stays,
  // unless the new relay gives another tunnel address or MTU; then a router of its own takes them
  // over once the old engine has stopped feeding the old one.
  std::shared_ptr<route::Router> rt = old;
  // A game switch meanwhile would reach only the old router: it waits until the new one is live.
  std::unique_lock order(policyMu_, std::defer_lock);
  if (tunIP != was.tunIP || tc->MTU != was.mtu) {
    route::OwnerFunc owner = newOwner ? newOwner(clock_) : route::NewOwner(clock_);
    rt = route::NewRouter(tunIP, tc->MTU, owner, clock_);
    order.lock();
    Policy pol = policy(c);
    if (policyComputed) policyComputed();
    rt->SetPolicy(pol.modes, pol.loginDomains);
  }

  auto made = newTunnel(*tc, next);
  if (!made) return fail(made.error());
  linkParts link = std::move(*made);
  std::shared_ptr<route::Engine> oldEng;
  std::shared_ptr<routeCompare> oldRoutes;
  {
    std::lock_guard lk(mu);
    if (gen.current(g)) {
      oldEng = eng;
      oldRoutes = routes;
    }
  }
  if (!oldEng) {
    link.tun->Close();
    return fail(ConnectCancelled);
  }
  // One engine at a time (the capture library's binding is process-wide): the old one stops
  // first, for the moment the new one takes to open its handles.
  if (oldRoutes) oldRoutes->Stop();  // it sends through the old tunnel
  oldEng->Stop();
  // Only now the new tunnel's first initiation: sent while the old engine's capture was being
  // taken down, it could be lost, and the next one comes only 5 s later.
  link.tun->Start();
  if (rt != old) rt->CarryFlows(*old);
  const sys::UdpAddr remote = link.tun->RemoteAddr();
  rt->SetSystemWide(systemWide, remote.port, remote.ip);
  auto engine = startEngine(link, rt, was.smart, tunIP);
  if (!engine) {
    link.tun->Close();
    // Nothing captures any more: the connection ends with the engine's message, as a connect does.
    disconnect(engine.error().text(), g);
    return fail(engine.error());
  }
  std::shared_ptr<route::Engine> e = engine->eng;
  std::shared_ptr<routeCompare> rc = engine->routes;

  std::shared_ptr<wg::Tunnel> oldTun;
  std::shared_ptr<livePinger> oldPinger;
  bool current;
  {
    std::lock_guard lk(mu);
    current = gen.current(g);
    if (current) {
      gen.adopt(next);  // from now on only the new tunnel's reports count
      if (pinger) pinger->Stop();
      oldPinger = std::move(pinger);
      oldTun = std::move(tun);
      routes = rc;
      pinger = startPinger(remote.ip, clock_);
      tun = link.tun;
      eng = e;
      router = rt;
      region = server;
      shape_ = {tunIP, tc->MTU, was.smart};
      relayLost = false;
      failover.clear();
      lastErr = kErrSwitched;
      set.LastLink = server.LinkID;
      save(set);
    }
  }
  if (!current) {
    rc->Stop();
    e->Stop();
    link.tun->Close();
    return fail(ConnectCancelled);
  }
  oldPinger.reset();
  if (oldTun) oldTun->Close();
  log::logf("failover: switched to %s (%s) rtt=%v", server.Exit, server.Endpoint, durationString(best.RTT));
  return {};
}

}  // namespace orvik::app
