// The state report: the one document the page knows the client by.
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "app/core.h"
#include "app/local_time.h"
#include "app/records_json.h"
#include "app/version.h"
#include "base/format.h"
#include "base/local_time.h"
#include "base/text.h"
#include "route/owner_cache.h"
#include "route/router.h"
#include "wg/tunnel.h"

namespace orvik::app {

// RFC 3339 with fractional seconds and the local zone offset, as the page shows "since".
std::string localRFC3339(Clock::Wall t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  const LocalTime local = localTime(tt);
  const long offset = local.offsetSeconds;
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local.civil);
  std::string out = date;
  if (nanos) {
    std::string frac = format("%d", nanos);
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset == 0) return out + "Z";
  char zone[24];  // room for any long, though offsets stay within ±24 h
  long a = offset < 0 ? -offset : offset;
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return out + zone;
}

namespace {

using nlohmann::json;

json gameEntry(const Game& g, const AppConfig& c, const Settings& set, const std::map<std::string, bool>& running) {
  auto it = set.Games.find(g.ID);
  bool running_ = false;
  for (const auto& exe : g.Exe) {
    if (running.count(toLower(exe))) running_ = true;
  }
  return {
      {"id", g.ID},
      {"name", g.Name},
      {"on", it == set.Games.end() || it->second},
      {"allowed", !(c.Plan && c.Plan->Free && !g.Free)},
      {"launcher", g.Launcher},
      {"mode", g.Mode == "smart" ? "smart" : "full"},
      {"running", running_},
      {"has_exe", !g.Exe.empty()},
  };
}

json serverEntry(const Region& r, const std::vector<probeResult>& probes) {
  json e = {{"link_id", r.LinkID}, {"name", r.Exit}, {"region", r.Region}, {"online", r.Online}};
  // The last result for the same server wins.
  for (const probeResult& p : probes) {
    if (p.LinkID != r.LinkID) continue;
    e["rtt_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(p.RTT).count();
    e["probe_error"] = p.Err;
  }
  return e;
}

}  // namespace

nlohmann::json Core::State() {
  std::lock_guard lk(mu_);
  json doc = {
      {"version", kAppVersion},
      {"state", stateName(conn_)},
      {"error", lastErr_},
      {"notice", notice_},
      {"logged_in", !settings_.Key.empty() && cfg_.has_value()},
      {"has_key", !settings_.Key.empty()},
      {"panel", settings_.Panel},
      {"region_choice", settings_.Region},
      {"updating", installing_},
      {"update_pending", deferredUpdate_},
      {"auto_connect", settings_.AutoConnect},
      {"hold_when_down", settings_.HoldWhenDown},
      {"direct_when_faster", settings_.DirectWhenFaster},
      {"sessions", sessionsJson(settings_.Sessions)},
  };
  if (cfg_) {
    const AppConfig* cfg = &*cfg_;
    const Settings& set = settings_;
    auto running = route::runningExesCached(clock_);
    json games = json::array(), regions = json::array();
    for (const Game& g : cfg->RemoteConfig.Games) games.push_back(gameEntry(g, *cfg, set, running));
    for (const Region& r : cfg->Regions) regions.push_back(serverEntry(r, probes_));
    bool systemAllowed = cfg->RemoteConfig.flag(kFlagSystemWide);
    doc["user"] = toJSON(cfg->User);
    doc["plan"] = toJSON(cfg->Plan);
    doc["allowed"] = cfg->Allowed;
    doc["reason"] = cfg->Reason;
    doc["games"] = std::move(games);
    doc["regions"] = std::move(regions);
    doc["latest_version"] = cfg->RemoteConfig.LatestAppVersion;
    doc["system_allowed"] = systemAllowed;
    doc["system"] = set.System && systemAllowed;
  }
  if (connectedLocked() && tun_) {
    wg::Stats st = tun_->Stats();
    json programs = nullptr;
    size_t loginIPs = 0;
    if (router_) {
      auto active = router_->ActivePrograms();
      if (!active.empty()) programs = active;
      loginIPs = router_->LoginIPCount();
    }
    const Region r = region_.value_or(Region{});
    // Keys that have not aged out are not enough: a relay that stopped answering is a link down,
    // and so is one whose traffic the kill switch still holds.
    const bool up = tun_->Up() && tun_->Live() && !(router_ && router_->LinkDown());
    // "up"; "starting" before the first handshake; "lost" while the tunnel keeps trying a relay
    // that stopped answering; during a failover its phase.
    std::string link = conn_ == connState::switching  ? "switching"
                       : conn_ == connState::retrying ? "retrying"
                       : up                           ? "up"
                       : conn_ == connState::lost     ? "lost"
                                                      : "starting";
    doc["connected"] = {
        {"region", r.Exit},
        {"region_code", r.Region},
        {"link_id", r.LinkID},
        {"since", localRFC3339(since_)},
        {"rtt_ms", std::chrono::duration_cast<std::chrono::milliseconds>(st.HandshakeRTT).count()},
        {"up", up},
        {"link", link},
        {"tx", st.TxBytes},
        {"rx", st.RxBytes},
        {"programs", programs},
        {"login_ips", loginIPs},
    };
    if (pinger_) doc["live"] = pinger_->Snapshot();
    if (routeComparison_) {
      json r = routeComparison_->Report();
      if (!r.is_null()) doc["routes"] = routesWithPaths(std::move(r));
    }
  }
  return doc;
}

}  // namespace orvik::app
