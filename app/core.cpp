#include "app/core.h"

#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "app/panel.h"
#include "app/version.h"
#include "base/duration.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text.h"
#include "route/engine.h"
#include "route/owner_cache.h"
#include "route/router.h"
#include "sys/dns_flush.h"
#include "wg/config.h"
#include "wg/tunnel.h"

namespace orvik::app {

const char* const kErrNotAllowed = "اشتراک فعال نیست: %s";
const char* const kErrTooOld = "این نسخهی برنامه دیگه پشتیبانی نمیشه؛ آپدیت کن";
const char* const kErrNoGame = "هیچ بازیای انتخاب نشده";
const char* const kErrNoServer = "سروری برای اتصال پیدا نشد";
const char* const kErrNoAnswer = "هیچ سروری جواب نداد";
const char* const kErrLinkLost = "اتصال به سرور قطع شد";
const char* const kErrSwitched = "سرور قطع شد و خودکار به سرور دیگه وصل شدیم";
const Error ConnectCancelled("connect cancelled");

namespace {

std::string modesText(const std::map<std::string, std::string>& modes) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, mode] : modes) {
    if (!first) out += ' ';
    first = false;
    out += name + ":" + mode;
  }
  return out + "]";
}

}  // namespace

// The packets that the tunnel delivers reach the engine only once it runs; before, they drop.
struct Core::engineCell {
  std::shared_mutex mu;  // guards eng and routes
  std::shared_ptr<route::Engine> eng;
  std::shared_ptr<routeCompare> routes;
};

Core::Core(Settings settings, std::string exeDir, Clock& clock)
    : set(std::move(settings)), exeDir(std::move(exeDir)), clock_(clock), gate_(std::make_shared<reportGate>()) {
  gate_->core = this;
}

Core::~Core() {
  {
    std::lock_guard lk(gate_->mu);
    gate_->core = nullptr;
  }
  tasks_.stopAndWait();
  Disconnect();
}

Result<> Core::refreshConfig() {
  std::string panel, key;
  {
    std::lock_guard lk(mu);
    panel = set.Panel;
    key = set.Key;
  }
  if (key.empty()) return fail(errs::WrongKey);
  auto fetched = fetchConfig(panel, key);
  if (!fetched) return fail(fetched.error());
  std::lock_guard lk(mu);
  // A sign-out or another sign-in while the panel answered: this configuration belongs to an
  // account that is no longer the stored one.
  if (set.Key != key || set.Panel != panel) return fail(errs::WrongKey);
  cfg = std::move(*fetched);
  cfgAt = clock_.now();
  return {};
}

bool Core::stale(uint64_t g) {
  std::lock_guard lk(mu);
  return !gen.current(g);
}

Result<> Core::Connect() {
  uint64_t g;
  {
    std::lock_guard lk(mu);
    if (state != "idle") return {};
    state = "connecting";
    lastErr.clear();
    g = gen.begin();
  }
  Result<> r = connect(g);
  if (!r) {
    std::lock_guard lk(mu);
    // An attempt that a Disconnect ended leaves the state to whatever came after it.
    if (gen.current(g)) {
      gen.cancel();
      state = "idle";
      lastErr = r.error().text();
    }
  }
  return r;
}

Policy Core::policy(const AppConfig& c) {
  std::map<std::string, bool> games;
  {
    std::lock_guard lk(mu);
    games = set.Games;
  }
  std::vector<std::string> blocked;
  for (const auto& b : c.RemoteConfig.BlockedApps) blocked.push_back(toLower(b));
  auto isBlocked = [&](const std::string& name) {
    for (const auto& b : blocked) {
      if (b == name) return true;
    }
    return false;
  };

  Policy p;
  for (const Game& g : c.RemoteConfig.Games) {
    auto it = games.find(g.ID);
    bool on = it == games.end() || it->second;
    bool allowed = !c.Plan || !c.Plan->Free || g.Free;
    if (!on || !allowed) continue;
    std::string mode = "full";
    if (g.Mode == "smart") {
      mode = "smart";
      p.loginDomains.insert(p.loginDomains.end(), g.LoginDomains.begin(), g.LoginDomains.end());
      p.smart = true;
    }
    for (const auto& exe : g.Exe) {
      std::string name = toLower(trimSpace(exe));
      if (name.empty() || isBlocked(name)) continue;
      auto [at, inserted] = p.modes.emplace(name, mode);
      if (!inserted && at->second != "full") at->second = mode;  // full wins over smart
    }
  }
  return p;
}

void Core::SetGame(const std::string& id, bool on) {
  std::lock_guard order(policyMu_);
  std::optional<AppConfig> c;
  std::shared_ptr<route::Router> rt;
  {
    std::lock_guard lk(mu);
    set.Games[id] = on;
    save(set);
    c = cfg;
    rt = router;
  }
  if (!c || !rt) return;
  Policy p = policy(*c);
  if (policyComputed) policyComputed();
  rt->SetPolicy(p.modes, p.loginDomains);
}

Result<> Core::connect(uint64_t g) {
  if (auto r = refreshConfig(); !r) return r;

  AppConfig c;
  std::string chosen;
  {
    std::lock_guard lk(mu);
    if (!gen.current(g)) return fail(ConnectCancelled);
    // A sign-out between the refresh and here leaves no configuration.
    if (!cfg) return fail(errs::WrongKey);
    c = *cfg;
    chosen = set.Region;
  }
  if (!c.Allowed) return fail(format(kErrNotAllowed, c.Reason));
  const std::string& minVersion = c.RemoteConfig.MinAppVersion;
  if (!minVersion.empty() && versionLess(kAppVersion, minVersion)) return fail(kErrTooOld);

  Policy pol = policy(c);
  bool systemWide;
  {
    std::lock_guard lk(mu);
    systemWide = set.System && c.RemoteConfig.flag(kFlagSystemWide);
  }
  if (pol.modes.empty() && !systemWide) return fail(kErrNoGame);

  std::vector<Region> candidates;
  for (const Region& r : c.Regions) {
    if (chosen.empty() || r.LinkID == chosen) candidates.push_back(r);
  }
  if (candidates.empty()) return fail(kErrNoServer);

  std::vector<probeResult> results = probeAll(candidates);
  {
    std::lock_guard lk(mu);
    if (!gen.current(g)) return fail(ConnectCancelled);
    probes = results;
  }
  if (results.empty() || !results.front().Err.empty()) return fail(kErrNoAnswer);

  const probeResult best = results.front();
  const Region server = best;  // the embedded server record
  auto tc = wg::ParseConfig(server.Config);
  if (!tc) return fail(tc.error());

  route::OwnerFunc owner = newOwner ? newOwner(clock_) : route::NewOwner(clock_);
  route::Addr4 tunIP{};
  if (tc->Address) tunIP = *tc->Address;
  std::shared_ptr<route::Router> rt = route::NewRouter(tunIP, tc->MTU, owner, clock_);
  rt->SetPolicy(pol.modes, pol.loginDomains);

  auto made = newTunnel(*tc, g);
  if (!made) return fail(made.error());
  linkParts link = std::move(*made);
  link.tun->Start();
  // The address the tunnel resolved and sends to: the router's exception, the capture filter's
  // and the pinger's target name one server even where the name resolves to several.
  const sys::UdpAddr remote = link.tun->RemoteAddr();
  rt->SetSystemWide(systemWide, remote.port, remote.ip);

  if (pol.smart) (void)sys::flushResolverCache();

  if (stale(g)) {
    link.tun->Close();
    return fail(ConnectCancelled);
  }
  auto engine = startEngine(link, rt, pol.smart, tunIP);
  if (!engine) {
    link.tun->Close();
    return fail(engine.error());
  }
  std::shared_ptr<route::Engine> e = engine->eng;
  std::shared_ptr<routeCompare> rc = engine->routes;

  // Anything still stored (there should be nothing: attempts start from idle) is replaced and
  // stopped below once mu is released, engine first, since the engine sends through its tunnel.
  std::shared_ptr<wg::Tunnel> oldTun;
  std::shared_ptr<route::Engine> oldEng;
  std::shared_ptr<livePinger> oldPinger;
  std::shared_ptr<routeCompare> oldRoutes;
  bool current;
  {
    std::lock_guard lk(mu);
    current = gen.current(g);
    if (current) {
      if (pinger) pinger->Stop();
      oldPinger = std::move(pinger);
      oldRoutes = std::move(routes);
      routes = rc;
      oldTun = std::move(tun);
      oldEng = std::move(eng);
      pinger = startPinger(remote.ip, clock_);
      tun = link.tun;
      eng = e;
      router = rt;
      region = server;
      shape_ = {tunIP, tc->MTU, pol.smart};
      relayLost = false;
      failover.clear();
      state = "connected";
      lastErr.clear();  // an earlier attempt's message no longer holds
      since = clock_.wallNow();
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
  oldPinger.reset();  // waits for its sampling task, which may sit in one echo
  if (oldRoutes) oldRoutes->Stop();
  if (oldEng) oldEng->Stop();
  if (oldTun) oldTun->Close();
  log::logf("connected to %s (%s) rtt=%v games=%v smart=%v", server.Exit, server.Endpoint, durationString(best.RTT),
            modesText(pol.modes), pol.smart);
  return {};
}

Result<Core::linkParts> Core::newTunnel(const wg::Config& tc, uint64_t g) {
  auto cell = std::make_shared<engineCell>();
  auto onRecv = [cell](std::span<uint8_t> pkt) {
    std::shared_lock lk(cell->mu);
    if (cell->routes && cell->routes->TakeReply(pkt)) return;  // our own echo: never routed
    if (cell->eng) cell->eng->Inject(pkt);
  };
  auto onError = [gate = gate_, g](const Error& err) {
    log::logf("tunnel: %v", err);
    std::lock_guard lk(gate->mu);
    if (Core* c = gate->core) c->tasks_.go([c, g, err](std::stop_token st) { c->onTunnelFailure(g, err, st); });
  };
  auto created = wg::Tunnel::New(onRecv, onError, tc, clock_);
  if (!created) return fail(created.error());
  std::shared_ptr<wg::Tunnel> t = std::move(*created);
  t->OnLost([gate = gate_, g](const Error& why) {
    log::logf("tunnel: %v", why);
    std::lock_guard lk(gate->mu);
    if (Core* c = gate->core) c->tasks_.go([c, g](std::stop_token st) { c->onRelayLost(g, st); });
  });
  return linkParts{std::move(t), std::move(cell)};
}

Result<Core::linkEngine> Core::startEngine(const linkParts& link, std::shared_ptr<route::Router> rt, bool smart,
                                           const route::Addr4& tunIP) {
  const sys::UdpAddr remote = link.tun->RemoteAddr();
  auto started = route::StartEngine(exeDir, rt, *link.tun, remote.ip, remote.port, smart, clock_);
  if (!started) return fail(started.error());
  linkEngine out;
  out.eng = std::move(*started);
  out.routes = std::make_shared<routeCompare>([rt] { return rt->BusyRemotes(); }, *link.tun, tunIP, clock_, systemEcho());
  out.routes->Start();
  std::unique_lock lk(link.cell->mu);
  link.cell->eng = out.eng;
  link.cell->routes = out.routes;
  return out;
}

void Core::Disconnect() { disconnect("", 0); }

bool Core::disconnect(const std::string& why, uint64_t onlyIf) {
  std::shared_ptr<wg::Tunnel> t;
  std::shared_ptr<route::Engine> e;
  std::shared_ptr<livePinger> p;
  std::shared_ptr<routeCompare> rc;
  {
    std::lock_guard lk(mu);
    if (onlyIf != 0 && !gen.current(onlyIf)) return false;
    gen.cancel();  // a connect or failover in progress ends at its next step
    t = std::move(tun);
    e = std::move(eng);
    if (pinger) {
      pinger->Stop();
      p = std::move(pinger);
    }
    rc = std::move(routes);
    tun.reset();
    eng.reset();
    router.reset();
    region.reset();
    failover.clear();
    relayLost = false;
    state = "idle";
    if (!why.empty()) lastErr = why;
  }
  p.reset();  // joins the sampling task, which may sit in one echo, outside mu
  if (rc) rc->Stop();  // before the engine and tunnel go: it sends through the tunnel
  if (e) e->Stop();
  if (t) t->Close();
  log::line("disconnected");
  return true;
}

void Core::onTunnelFailure(uint64_t g, const Error&, std::stop_token st) {
  bool autoSwitch;
  {
    std::lock_guard lk(mu);
    if (!gen.current(g) || state != "connected") return;
    autoSwitch = cfg && cfg->RemoteConfig.flag(kFlagAutoSwitch);
  }
  // With "auto_switch" the connection moves to a relay that answers (or waits for one) and
  // keeps the game's flows; it never goes idle mid-match.
  if (autoSwitch) {
    runFailover(g, st);
    return;
  }
  disconnect(kErrLinkLost, g);
}

}  // namespace orvik::app
