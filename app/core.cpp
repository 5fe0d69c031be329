#include "app/core.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "app/failover.h"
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
const char* const kNoticeSwitched = "سرور قطع شد و خودکار به سرور دیگه وصل شدیم";
const Error ConnectCancelled("connect cancelled");
const Error ConnectInProgress("a connect is in progress");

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

const char* stateName(connState s) {
  switch (s) {
    case connState::idle: return "idle";
    case connState::connecting: return "connecting";
    default: return "connected";
  }
}

Core::Core(Settings settings, std::string exeDir, Clock& clock)
    : exeDir_(std::move(exeDir)), clock_(clock), settings_(std::move(settings)), gate_(std::make_shared<reportGate>()) {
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
    std::lock_guard lk(mu_);
    panel = settings_.Panel;
    key = settings_.Key;
  }
  if (key.empty()) return fail(errs::WrongKey);
  auto fetched = fetchConfig(panel, key);
  if (!fetched) return fail(fetched.error());
  std::lock_guard lk(mu_);
  // A sign-out or another sign-in while the panel answered: this configuration belongs to an
  // account that is no longer the stored one.
  if (settings_.Key != key || settings_.Panel != panel) return fail(errs::WrongKey);
  cfg_ = std::move(*fetched);
  cfgAt_ = clock_.now();
  return {};
}

Result<> Core::SignIn(const std::string& key, const std::string& panel) {
  std::string oldKey, oldPanel;
  {
    std::lock_guard lk(mu_);
    oldKey = settings_.Key;
    oldPanel = settings_.Panel;
    settings_.Key = key;
    if (!panel.empty()) settings_.Panel = panel;
  }
  auto r = refreshConfig();
  std::lock_guard lk(mu_);
  if (!r) {
    settings_.Key = oldKey;
    settings_.Panel = oldPanel;
    return r;
  }
  save(settings_);
  return {};
}

Result<> Core::AcceptKey(const std::string& key) {
  {
    std::lock_guard lk(mu_);
    settings_.Key = key;
    save(settings_);
  }
  return refreshConfig();
}

std::string Core::UsePanel(const std::string& panel) {
  std::lock_guard lk(mu_);
  if (!panel.empty()) settings_.Panel = panel;
  return settings_.Panel;
}

void Core::SignOut() {
  Disconnect();
  std::lock_guard lk(mu_);
  settings_.Key.clear();
  cfg_.reset();
  save(settings_);
}

void Core::SetSystemWide(bool on) {
  std::optional<AppConfig> c;
  std::shared_ptr<route::Router> rt;
  std::shared_ptr<wg::Tunnel> t;
  {
    std::lock_guard lk(mu_);
    settings_.System = on;
    save(settings_);
    c = cfg_;
    rt = router_;
    t = tun_;
  }
  if (c && rt && t) {
    sys::UdpAddr remote = t->RemoteAddr();
    rt->SetSystemWide(on && c->RemoteConfig.flag(kFlagSystemWide), remote.port, remote.ip);
  }
}

void Core::SetRegion(const std::string& linkID) {
  {
    std::lock_guard lk(mu_);
    settings_.Region = linkID;
    save(settings_);
  }
  switchLive(linkID);
}

void Core::SetAutoConnect(bool on) {
  std::lock_guard lk(mu_);
  settings_.AutoConnect = on;
  save(settings_);
}

void Core::SetDirectWhenFaster(bool on) {
  std::lock_guard lk(mu_);
  settings_.DirectWhenFaster = on;
  save(settings_);
}

void Core::SetProbes(std::vector<probeResult> results) {
  std::lock_guard lk(mu_);
  probes_ = std::move(results);
}

Settings Core::settings() {
  std::lock_guard lk(mu_);
  return settings_;
}

std::optional<AppConfig> Core::config() {
  std::lock_guard lk(mu_);
  return cfg_;
}

bool Core::Idle() {
  std::lock_guard lk(mu_);
  return conn_ == connState::idle;
}

void Core::SetInstalling(const std::string& version) {
  std::lock_guard lk(mu_);
  installing_ = version;
}

bool Core::DeferUpdate(const std::string& version) {
  std::lock_guard lk(mu_);
  if (conn_ == connState::idle) return false;
  deferredUpdate_ = version;
  return true;
}

bool Core::stale(uint64_t g) {
  std::lock_guard lk(mu_);
  return !gen_.current(g);
}

Result<> Core::Connect() {
  uint64_t g;
  {
    std::lock_guard lk(mu_);
    if (conn_ != connState::idle) return {};
    conn_ = connState::connecting;
    lastErr_.clear();
    g = gen_.begin();
  }
  Result<> r = connect(g);
  if (!r) {
    std::lock_guard lk(mu_);
    // An attempt that a Disconnect ended leaves the state to whatever came after it.
    if (gen_.current(g)) {
      gen_.cancel();
      conn_ = connState::idle;
      router_.reset();
      lastErr_ = r.error().text();
    }
  }
  return r;
}

Policy Core::policy(const AppConfig& c) {
  std::map<std::string, bool> games;
  {
    std::lock_guard lk(mu_);
    games = settings_.Games;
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
    std::lock_guard lk(mu_);
    settings_.Games[id] = on;
    save(settings_);
    c = cfg_;
    rt = router_;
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
  bool systemWide;
  {
    std::lock_guard lk(mu_);
    if (!gen_.current(g)) return fail(ConnectCancelled);
    // A sign-out between the refresh and here leaves no configuration.
    if (!cfg_) return fail(errs::WrongKey);
    c = *cfg_;
    chosen = settings_.Region;
    systemWide = settings_.System && c.RemoteConfig.flag(kFlagSystemWide);
  }
  if (!c.Allowed) return fail(format(kErrNotAllowed, c.Reason));
  const std::string& minVersion = c.RemoteConfig.MinAppVersion;
  if (!minVersion.empty() && versionLess(kAppVersion, minVersion)) return fail(kErrTooOld);

  if (policy(c).modes.empty() && !systemWide) return fail(kErrNoGame);

  // A chosen server must be one the configuration offers. It is preferred, not pinned: every
  // server is probed, and a chosen one that does not answer gives way to the best other.
  const bool offered = std::any_of(c.Regions.begin(), c.Regions.end(), [&](const Region& r) { return r.LinkID == chosen; });
  if (c.Regions.empty() || (!chosen.empty() && !offered)) return fail(kErrNoServer);

  std::vector<probeResult> results = probeAll(c.Regions);
  {
    std::lock_guard lk(mu_);
    if (!gen_.current(g)) return fail(ConnectCancelled);
    probes_ = results;
  }
  const std::optional<size_t> pick = preferredAnswer(results, chosen);
  if (!pick) return fail(kErrNoAnswer);
  if (auto r = installLink(g, g, results[*pick], c); !r) return r;
  // The next best relays are held warm beside: the automatic choice spreads the game servers
  // over them, a region picked by hand keeps them as stand-by.
  openSessions(g, results, c);
  return {};
}

Result<> Core::installLink(uint64_t g, uint64_t tunnelGen, const probeResult& best, const AppConfig& c,
                           const char* notice) {
  const Region server = best;  // the embedded server record
  auto tc = wg::ParseConfig(server.Config);
  if (!tc) return fail(tc.error());
  route::Addr4 tunIP{};
  if (tc->Address) tunIP = *tc->Address;

  std::shared_ptr<route::Router> rt;
  std::shared_ptr<linkSender> sender;
  std::shared_ptr<route::Engine> eng;
  bool systemWide, smart, hold;
  {
    std::lock_guard lk(mu_);
    if (!gen_.current(g)) return fail(ConnectCancelled);
    systemWide = settings_.System && c.RemoteConfig.flag(kFlagSystemWide);
    hold = settings_.HoldWhenDown;
    rt = router_;
    sender = sender_;
    eng = eng_;
    smart = shape_.smart;
  }
  // A connect builds the router and the engine; a failover keeps both for the connection's
  // life, so the game's translations and learned addresses stay where they are and the capture
  // never pauses.
  const bool fresh = !eng;
  std::string games;
  if (fresh) {
    std::lock_guard order(policyMu_);
    Policy pol = policy(c);
    games = modesText(pol.modes);
    smart = pol.smart;
    route::OwnerFunc owner = newOwner ? newOwner(clock_) : route::NewOwner(clock_);
    rt = route::NewRouter(tunIP, tc->MTU, owner, clock_);
    rt->SetPolicy(pol.modes, pol.loginDomains);
    rt->SetHoldWhenDown(hold);
    sender = std::make_shared<linkSender>(rt);
    std::lock_guard lk(mu_);
    // The router is the live one from here: a game switch meanwhile reaches it.
    if (gen_.current(g)) router_ = rt;
  }

  auto made = newTunnel(*tc, tunnelGen);
  if (!made) return fail(made.error());
  linkParts link = std::move(*made);
  // The address the tunnel resolved and sends to: the router's exception, the capture filter's
  // and the pinger's target name one server even where the name resolves to several.
  const sys::UdpAddr remote = link.tun->RemoteAddr();
  // Before the first initiation: in system-wide mode the new tunnel's own datagrams would go
  // into the old tunnel otherwise.
  rt->SetSystemWide(systemWide, remote.port, remote.ip);
  link.tun->Start();

  if (fresh) {
    if (smart) (void)sys::flushResolverCache();
    if (stale(g)) {
      link.tun->Close();
      return fail(ConnectCancelled);
    }
    sender->use(route::kPathPrimary, link.tun);
    auto started = route::StartEngine(exeDir_, rt, *sender, remote.ip, remote.port, smart, clock_);
    if (!started) {
      link.tun->Close();
      return fail(started.error());
    }
    eng = std::move(*started);
  }
  auto rc = std::make_shared<routeCompare>([rt] { return rt->BusyRemotes(); }, *link.tun, tunIP, clock_, systemEcho());
  rc->Start();
  {
    std::unique_lock lk(link.cell->mu);
    link.cell->eng = eng;
    link.cell->routes = rc;
  }

  // What the new link replaces is stopped below once mu_ is released.
  std::shared_ptr<wg::Tunnel> oldTun;
  std::shared_ptr<engineCell> oldCell;
  std::shared_ptr<livePinger> oldPinger;
  std::shared_ptr<routeCompare> oldRoutes;
  bool current;
  {
    std::lock_guard lk(mu_);
    current = gen_.current(g);
    if (current) {
      gen_.adopt(tunnelGen);  // from now on only the new tunnel's reports count
      if (!fresh) {
        // The engine's packets go to the new tunnel from here, from its address, and so do the
        // flows of a held session that had become the connected one.
        rt->SetTunnel(tunIP, tc->MTU);
        sender->use(route::kPathPrimary, link.tun);
        if (primaryPath_ != route::kPathPrimary) {
          rt->MovePath(primaryPath_, route::kPathPrimary);
          rt->SetPrimary(route::kPathPrimary);
          sender->use(primaryPath_, nullptr);
        }
      }
      primaryPath_ = route::kPathPrimary;
      primaryID_ = 0;
      rt->SetLinkDown(false);  // the kill switch lets the game's packets into the new tunnel
      if (pinger_) pinger_->Stop();
      oldPinger = std::move(pinger_);
      if (fresh) tally_ = {};
      if (routeComparison_) tally_.add(routeComparison_->Tally());  // the summary counts it still
      oldRoutes = std::move(routeComparison_);
      oldTun = std::move(tun_);
      oldCell = std::move(cell_);
      pinger_ = startPinger(remote.ip, clock_, systemEcho(), tunnelLive(link.tun));
      routeComparison_ = rc;
      tun_ = link.tun;
      cell_ = link.cell;
      sender_ = sender;
      eng_ = eng;
      router_ = rt;
      region_ = server;
      shape_ = {smart};
      conn_ = connState::connected;
      lastErr_.clear();  // an earlier attempt's, or the lost relay's, message no longer holds
      notice_ = notice;
      if (fresh) since_ = clock_.wallNow();
      settings_.LastLink = server.LinkID;
      save(settings_);
    } else if (fresh && router_ == rt) {
      router_.reset();
    }
  }
  if (!current) {
    rc->Stop();
    if (fresh) eng->Stop();
    link.tun->Close();
    return fail(ConnectCancelled);
  }
  oldPinger.reset();  // waits for its sampling task, which may sit in one echo
  if (oldRoutes) oldRoutes->Stop();  // it sends through the old tunnel
  if (oldCell) {
    // The old tunnel's late packets reach nothing any more.
    std::unique_lock lk(oldCell->mu);
    oldCell->eng.reset();
    oldCell->routes.reset();
  }
  if (oldTun) oldTun->Close();
  if (fresh) {
    log::logf("connected to %s (%s) rtt=%v games=%v smart=%v", server.Exit, server.Endpoint, durationString(best.RTT),
              games, smart);
  } else {
    log::logf("failover: switched to %s (%s) rtt=%v", server.Exit, server.Endpoint, durationString(best.RTT));
  }
  return {};
}

Result<Core::linkParts> Core::newTunnel(const wg::Config& tc, uint64_t g, uint8_t path, uint64_t sessionID) {
  auto cell = std::make_shared<engineCell>();
  cell->path = path;
  auto onRecv = [cell](std::span<uint8_t> pkt) {
    std::shared_lock lk(cell->mu);
    if (cell->routes && cell->routes->TakeReply(pkt)) return;  // our own echo: never routed
    if (cell->eng) cell->eng->Inject(pkt, cell->path);
  };
  auto onError = [gate = gate_, g, path, sessionID](const Error& err) {
    log::logf("tunnel: %v", err);
    std::lock_guard lk(gate->mu);
    Core* c = gate->core;
    if (!c) return;
    if (path != route::kPathPrimary) {
      c->tasks_.go([c, path, sessionID](std::stop_token) { c->onSessionLost(sessionID, path); });
    } else {
      c->tasks_.go([c, g, err](std::stop_token st) { c->onTunnelFailure(g, err, st); });
    }
  };
  auto created = wg::Tunnel::New(onRecv, onError, tc, clock_);
  if (!created) return fail(created.error());
  std::shared_ptr<wg::Tunnel> t = std::move(*created);
  t->OnLost([gate = gate_, g, path, sessionID](const Error& why) {
    log::logf("tunnel: %v", why);
    std::lock_guard lk(gate->mu);
    Core* c = gate->core;
    if (!c) return;
    if (path != route::kPathPrimary) {
      c->tasks_.go([c, path, sessionID](std::stop_token) { c->onSessionLost(sessionID, path); });
    } else {
      c->tasks_.go([c, g](std::stop_token st) { c->onRelayLost(g, st); });
    }
  });
  return linkParts{std::move(t), std::move(cell)};
}

void Core::Disconnect() { disconnect("", 0); }

bool Core::disconnect(const std::string& why, uint64_t onlyIf) {
  std::shared_ptr<wg::Tunnel> t;
  std::shared_ptr<route::Engine> e;
  std::shared_ptr<livePinger> p;
  std::shared_ptr<routeCompare> rc;
  std::shared_ptr<linkSender> sender;
  std::vector<heldSession> sessions;
  {
    std::lock_guard lk(mu_);
    if (onlyIf != 0 && !gen_.current(onlyIf)) return false;
    gen_.cancel();  // a connect or failover in progress ends at its next step
    recordSessionLocked();
    sessions = takeSessionsLocked();
    t = std::move(tun_);
    e = std::move(eng_);
    if (pinger_) {
      pinger_->Stop();
      p = std::move(pinger_);
    }
    rc = std::move(routeComparison_);
    sender = std::move(sender_);
    tun_.reset();
    eng_.reset();
    cell_.reset();
    router_.reset();
    region_.reset();
    primaryPath_ = route::kPathPrimary;
    primaryID_ = 0;
    conn_ = connState::idle;
    notice_.clear();  // good news belongs to the connection
    if (!why.empty()) lastErr_ = why;
  }
  p.reset();  // joins the sampling task, which may sit in one echo, outside mu_
  stopSessions(sessions);
  if (rc) rc->Stop();  // before the engine and tunnel go: it sends through the tunnel
  if (e) e->Stop();
  if (t) t->Close();
  sender.reset();  // the tunnels it kept for the engine's tasks go with it
  log::line("disconnected");
  return true;
}

void Core::onTunnelFailure(uint64_t g, const Error&, std::stop_token st) {
  bool autoSwitch;
  {
    std::lock_guard lk(mu_);
    if (!gen_.current(g) || !connectedLocked()) return;
    autoSwitch = cfg_ && cfg_->RemoteConfig.flag(kFlagAutoSwitch);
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
