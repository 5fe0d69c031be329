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
#include "sys/udp.h"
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

namespace {

constexpr auto kFailoverDelay = 1s;

// The packets that the tunnel delivers reach the engine only once it runs; before, they drop.
struct engineCell {
  std::shared_mutex mu;  // guards eng and routes
  std::shared_ptr<route::Engine> eng;
  std::shared_ptr<routeCompare> routes;
};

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
  cfg = std::move(*fetched);
  cfgAt = clock_.now();
  return {};
}

Result<> Core::Connect() {
  {
    std::lock_guard lk(mu);
    if (state != "idle") return {};
    state = "connecting";
    lastErr.clear();
  }
  Result<> r = connect();
  if (!r) {
    std::lock_guard lk(mu);
    // After a Disconnect during this attempt another Connect may have come up meanwhile; its
    // live connection stays reported as connected.
    if (!tun) {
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

Result<> Core::connect() {
  if (auto r = refreshConfig(); !r) return r;

  AppConfig c;
  std::string chosen;
  {
    std::lock_guard lk(mu);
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

  auto endpoint = sys::resolveUdp4(tc->Endpoint);
  if (!endpoint) return fail(endpoint.error());
  rt->SetSystemWide(systemWide, endpoint->port, endpoint->ip);

  auto cell = std::make_shared<engineCell>();
  auto onRecv = [cell](std::vector<uint8_t> pkt) {
    std::shared_lock lk(cell->mu);
    if (cell->routes && cell->routes->TakeReply(pkt)) return;  // our own echo: never routed
    if (cell->eng) cell->eng->Inject(pkt);
  };
  auto onError = [gate = gate_](const Error& err) {
    log::logf("tunnel: %v", err);
    std::lock_guard lk(gate->mu);
    if (Core* c = gate->core) c->tasks_.go([c, err](std::stop_token st) { c->onTunnelFailure(err, st); });
  };
  auto created = wg::Tunnel::New(onRecv, onError, *tc, clock_);
  if (!created) return fail(created.error());
  std::shared_ptr<wg::Tunnel> t = std::move(*created);
  t->Start();

  if (pol.smart) (void)sys::flushResolverCache();

  const sys::UdpAddr remote = t->RemoteAddr();
  auto started = route::StartEngine(exeDir, rt, *t, remote.ip, remote.port, pol.smart, clock_);
  if (!started) {
    t->Close();
    return fail(started.error());
  }
  std::shared_ptr<route::Engine> e = std::move(*started);
  auto rc = std::make_shared<routeCompare>([rt] { return rt->BusyRemotes(); }, *t, tunIP, clock_, systemEcho());
  rc->Start();
  {
    std::unique_lock lk(cell->mu);
    cell->eng = e;
    cell->routes = rc;
  }

  // An attempt that overlapped this one (a Disconnect during it, then another Connect) may have
  // stored its objects already; they are replaced, and stopped below once mu is released, engine
  // first, since the engine sends through its tunnel.
  std::shared_ptr<wg::Tunnel> oldTun;
  std::shared_ptr<route::Engine> oldEng;
  std::shared_ptr<livePinger> oldPinger;
  std::shared_ptr<routeCompare> oldRoutes;
  {
    std::lock_guard lk(mu);
    if (pinger) pinger->Stop();
    oldPinger = std::move(pinger);
    oldRoutes = std::move(routes);
    routes = rc;
    oldTun = std::move(tun);
    oldEng = std::move(eng);
    pinger = startPinger(endpoint->ip, clock_);
    tun = t;
    eng = e;
    router = rt;
    region = server;
    state = "connected";
    since = clock_.wallNow();
    set.LastLink = server.LinkID;
    save(set);
  }
  oldPinger.reset();  // waits for its sampling task, which may sit in one echo
  if (oldRoutes) oldRoutes->Stop();
  if (oldEng) oldEng->Stop();
  if (oldTun) oldTun->Close();
  log::logf("connected to %s (%s) rtt=%v games=%v smart=%v", server.Exit, server.Endpoint, durationString(best.RTT),
            modesText(pol.modes), pol.smart);
  return {};
}

void Core::Disconnect() {
  std::shared_ptr<wg::Tunnel> t;
  std::shared_ptr<route::Engine> e;
  std::shared_ptr<livePinger> p;
  std::shared_ptr<routeCompare> rc;
  {
    std::lock_guard lk(mu);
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
    state = "idle";
  }
  p.reset();  // joins the sampling task, which may sit in one echo, outside mu
  if (rc) rc->Stop();  // before the engine and tunnel go: it sends through the tunnel
  if (e) e->Stop();
  if (t) t->Close();
  log::line("disconnected");
}

void Core::onTunnelFailure(const Error&, std::stop_token st) {
  bool wasConnected, autoSwitch;
  {
    std::lock_guard lk(mu);
    wasConnected = state == "connected";
    autoSwitch = cfg && cfg->RemoteConfig.flag(kFlagAutoSwitch);
  }
  if (!wasConnected) return;
  Disconnect();
  {
    std::lock_guard lk(mu);
    lastErr = kErrLinkLost;
  }
  if (!autoSwitch) return;
  if (!clock_.sleepFor(kFailoverDelay, st)) return;
  if (!Connect()) return;
  std::lock_guard lk(mu);
  lastErr = kErrSwitched;
}

}  // namespace orvik::app
