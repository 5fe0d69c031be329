// The connection core without a network: the routing policy, the state report's documents and
// the checks of a connect up to the probe, against the panel simulator over loopback.
#include "app/core.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "app/panel.h"
#include "app/testing/core_access.h"
#include "app/testing/core_world.h"
#include "base/errors.h"
#include "base/hex.h"
#include "route/owner_cache.h"
#include "route/router.h"
#include "route/test_packets.h"
#include "tools/panel-sim/panel_sim.h"
#include "wg/config.h"
#include "wg/errors.h"
#include "wg/testing/responder.h"
#include "wg/tunnel.h"

namespace orvik::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using T = CoreTestAccess;

Game game(std::string id, std::vector<std::string> exe, std::string mode = "", bool free = false,
          std::vector<std::string> domains = {}) {
  Game g;
  g.ID = id;
  g.Name = id;
  g.Exe = std::move(exe);
  g.Mode = std::move(mode);
  g.Free = free;
  g.LoginDomains = std::move(domains);
  return g;
}

TEST(CorePolicyTest, Table) {
  Plan freePlan{"free", "Free", 0, 0, true};
  Plan paidPlan{"gold", "Gold", 0, 50, false};
  struct {
    const char* name;
    std::vector<Game> games;
    std::vector<std::string> blocked;
    std::optional<Plan> plan;
    std::map<std::string, bool> switches;
    std::map<std::string, std::string> modes;
    std::vector<std::string> domains;
    bool smart;
  } cases[] = {
      {"free plan routes only free games",
       {game("a", {"a.exe"}, "", true), game("b", {"b.exe"})},
       {}, freePlan, {}, {{"a.exe", "full"}}, {}, false},
      {"paid plan routes every switched-on game",
       {game("a", {"a.exe"}, "", true), game("b", {"b.exe"}), game("c", {"c.exe"})},
       {}, paidPlan, {{"c", false}, {"b", true}}, {{"a.exe", "full"}, {"b.exe", "full"}}, {}, false},
      {"no plan record routes every switched-on game",
       {game("a", {"a.exe"}), game("b", {"b.exe"})},
       {}, std::nullopt, {}, {{"a.exe", "full"}, {"b.exe", "full"}}, {}, false},
      {"full wins over smart, smart game first",
       {game("s", {"shared.exe", "login.exe"}, "smart", false, {"login.example"}), game("f", {"Shared.EXE"})},
       {}, std::nullopt, {}, {{"login.exe", "smart"}, {"shared.exe", "full"}}, {"login.example"}, true},
      {"full wins over smart, full game first",
       {game("f", {"Shared.EXE"}), game("s", {"shared.exe", "login.exe"}, "smart", false, {"login.example"})},
       {}, std::nullopt, {}, {{"login.exe", "smart"}, {"shared.exe", "full"}}, {"login.example"}, true},
      {"login domains keep repeats in game order",
       {game("s1", {"x.exe"}, "smart", false, {"b.example"}), game("s2", {"x.exe"}, "smart", false, {"a.example", "b.example"})},
       {}, std::nullopt, {}, {{"x.exe", "smart"}}, {"b.example", "a.example", "b.example"}, true},
      {"a switched-off smart game adds nothing",
       {game("s", {"x.exe"}, "smart", false, {"login.example"}), game("f", {"y.exe"})},
       {}, std::nullopt, {{"s", false}}, {{"y.exe", "full"}}, {}, false},
      {"only exactly smart is smart",
       {game("s", {"x.exe"}, "Smart", false, {"login.example"})},
       {}, std::nullopt, {}, {{"x.exe", "full"}}, {}, false},
      {"a blocked name in another letter case is blocked",
       {game("a", {"Cheat.exe", "game.exe"})},
       {"CHEAT.EXE"}, std::nullopt, {}, {{"game.exe", "full"}}, {}, false},
      {"a blocked entry with blanks matches nothing",
       {game("a", {"\tcheat.exe "})},
       {" cheat.exe "}, std::nullopt, {}, {{"cheat.exe", "full"}}, {}, false},
      {"blank exe names are skipped, others trimmed and lowered",
       {game("a", {"", "   ", " Game.EXE\t"})},
       {}, std::nullopt, {}, {{"game.exe", "full"}}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    s.Games = c.switches;
    Core core(s, "");
    AppConfig cfg;
    cfg.Plan = c.plan;
    cfg.RemoteConfig.Games = c.games;
    cfg.RemoteConfig.BlockedApps = c.blocked;
    Policy p = core.policy(cfg);
    EXPECT_EQ(p.modes, c.modes);
    EXPECT_EQ(p.loginDomains, c.domains);
    EXPECT_EQ(p.smart, c.smart);
  }
}

// A configuration with every kind of game and server entry.
const char* kConfigDoc = R"({
  "user": {"name": "سارا", "phone": "09121234567", "plan_id": "free", "expires_at": "2027-03-20T23:59:59+03:30",
           "used_bytes": 1024, "used_seconds": 60},
  "allowed": true, "reason": "",
  "plan": {"id": "free", "name": "رایگان", "monthly_hours": 10, "monthly_gb": 0, "free": true},
  "regions": [
    {"link_id": "never", "exit": "Never", "region": "DE", "online": true},
    {"link_id": "failed", "exit": "Failed", "region": "TR", "online": true},
    {"link_id": "off", "exit": "Off", "region": "AE", "online": false},
    {"link_id": "fast", "exit": "Fast", "region": "NL", "online": true}
  ],
  "remote_config": {
    "games": [
      {"id": "untouched", "name": "Untouched", "exe": ["u.exe"], "free": true, "launcher": true, "mode": "smart"},
      {"id": "off", "name": "Off", "exe": ["o.exe"], "free": true, "mode": "Smart"},
      {"id": "paid", "name": "Paid", "exe": ["p.exe"]},
      {"id": "noexe", "name": "No exe", "free": true}
    ],
    "latest_app_version": "1.7.0"
  }
})";

probeResult result(const std::string& link, Clock::Duration rtt, std::string err = "") {
  probeResult p;
  p.LinkID = link;
  p.RTT = rtt;
  p.Err = std::move(err);
  return p;
}

class CoreStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = decodeAppConfig(kConfigDoc);
    ASSERT_TRUE(c) << c.error().text();
    cfg = *c;
    set.Key = "k";
    set.Panel = "http://panel.test";
    set.Region = "fast";
    set.Games = {{"off", false}, {"paid", true}};
    set.System = true;  // but the panel gives no flags
    set.AutoConnect = true;
  }

  app::testing::TempDataDir data;
  ManualClock clk;
  AppConfig cfg;
  Settings set;
};

TEST_F(CoreStateTest, NeverSignedInHoldsOnlyTheKeysAlwaysPresent) {
  Core core(Settings{}, "", clk);
  app::testing::expectGolden(core.State(), R"({
    "version": "1.6.0", "state": "idle", "error": "", "notice": "", "logged_in": false, "has_key": false,
    "panel": "https://panel.orviklane.com", "region_choice": "", "updating": "", "update_pending": "",
    "auto_connect": false, "hold_when_down": true, "direct_when_faster": false, "sessions": []})");
}

TEST_F(CoreStateTest, KeyStoredButPanelUnreachable) {
  set.Panel = "http://127.0.0.1:1";  // nothing listens there
  Core core(set, "", clk);
  EXPECT_FALSE(core.refreshConfig());
  app::testing::expectGolden(core.State(), R"({
    "version": "1.6.0", "state": "idle", "error": "", "notice": "", "logged_in": false, "has_key": true,
    "panel": "http://127.0.0.1:1", "region_choice": "fast", "updating": "", "update_pending": "",
    "auto_connect": true, "hold_when_down": true, "direct_when_faster": false, "sessions": []})");
}

TEST_F(CoreStateTest, GamesServersAndProbeValues) {
  Core core(set, "", clk);
  T::cfg(core) = cfg;
  T::deferredUpdate(core) = "1.7.0";
  T::lastErr(core) = "اتصال به سرور قطع شد";
  T::probes(core) = {result("fast", 30ms), result("failed", 0ns, kNoAnswer), result("off", 0ns, kRegionOff),
                 result("fast", 12900us)};  // the last one for a server wins
  app::testing::expectGolden(core.State(), R"({
    "version": "1.6.0", "state": "idle", "error": "اتصال به سرور قطع شد", "notice": "", "logged_in": true, "has_key": true,
    "panel": "http://panel.test", "region_choice": "fast", "updating": "", "update_pending": "1.7.0",
    "auto_connect": true, "hold_when_down": true, "direct_when_faster": false, "sessions": [],
    "user": {"name": "سارا", "phone": "09121234567", "plan_id": "free", "expires_at": "2027-03-20T23:59:59+03:30",
             "used_bytes": 1024, "used_seconds": 60},
    "plan": {"id": "free", "name": "رایگان", "monthly_hours": 10, "monthly_gb": 0, "free": true},
    "allowed": true, "reason": "",
    "games": [
      {"id": "untouched", "name": "Untouched", "on": true, "allowed": true, "launcher": true, "mode": "smart",
       "running": false, "has_exe": true},
      {"id": "off", "name": "Off", "on": false, "allowed": true, "launcher": false, "mode": "full",
       "running": false, "has_exe": true},
      {"id": "paid", "name": "Paid", "on": true, "allowed": false, "launcher": false, "mode": "full",
       "running": false, "has_exe": true},
      {"id": "noexe", "name": "No exe", "on": true, "allowed": true, "launcher": false, "mode": "full",
       "running": false, "has_exe": false}
    ],
    "regions": [
      {"link_id": "never", "name": "Never", "region": "DE", "online": true},
      {"link_id": "failed", "name": "Failed", "region": "TR", "online": true, "rtt_ms": 0, "probe_error": "جواب نداد"},
      {"link_id": "off", "name": "Off", "region": "AE", "online": false, "rtt_ms": 0, "probe_error": "خاموش"},
      {"link_id": "fast", "name": "Fast", "region": "NL", "online": true, "rtt_ms": 12, "probe_error": ""}
    ],
    "latest_version": "1.7.0", "system_allowed": false, "system": false})");
}

TEST_F(CoreStateTest, PlanAndSystemSwitch) {
  struct {
    const char* name;
    bool withPlan;
    bool flag;
    bool userSystem;
    bool allowedPaid;
    bool systemAllowed;
    bool system;
  } cases[] = {
      {"free plan, flag off", true, false, true, false, false, false},
      {"no plan: every game allowed", false, false, true, true, false, false},
      {"flag on, user on", true, true, true, false, true, true},
      {"flag on, user off", true, true, false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set.System = c.userSystem;
    Core core(set, "", clk);
    AppConfig k = cfg;
    if (!c.withPlan) k.Plan.reset();
    if (c.flag) k.RemoteConfig.Flags["system_wide"] = true;
    T::cfg(core) = k;
    json doc = core.State();
    EXPECT_EQ(doc["games"][2]["allowed"], c.allowedPaid);
    EXPECT_EQ(doc["plan"].is_null(), !c.withPlan);
    EXPECT_EQ(doc["system_allowed"], c.systemAllowed);
    EXPECT_EQ(doc["system"], c.system);
  }
}

// The running set holds the lower-cased file names of running programs, this test among them.
TEST_F(CoreStateTest, RunningComparesLowerCaseNamesWithoutTrimming) {
  std::string self;
  for (const auto& [name, on] : route::RunningExes())
    if (name.rfind("app_test", 0) == 0) self = name;
  ASSERT_FALSE(self.empty()) << "this test program is missing from the process list";
  std::string upper = self;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  cfg.RemoteConfig.Games = {game("caps", {"nothing.exe", upper}), game("blank", {" " + self}), game("none", {})};
  Core core(set, "", clk);
  T::cfg(core) = cfg;
  json doc = core.State();
  EXPECT_EQ(doc["games"][0]["running"], true);
  EXPECT_EQ(doc["games"][1]["running"], false);
  EXPECT_EQ(doc["games"][2]["running"], false);
  EXPECT_EQ(doc["games"][2]["has_exe"], false);
}

class silentEcho final : public echoSource {
 public:
  uintptr_t create() override { return 1; }
  uint32_t sendEcho(uintptr_t, const uint8_t*, const void*, uint16_t, void*, uint32_t, uint32_t) override { return 0; }
  void close(uintptr_t) override {}
};

// A tunnel toward a port where nobody answers: New opens the socket and nothing is sent.
std::shared_ptr<wg::Tunnel> idleTunnel(Clock& clk) {
  auto us = wg::testing::newX25519KeyPair(), them = wg::testing::newX25519KeyPair();
  std::string text = "[Interface]\nPrivateKey = " + base64Encode(us.priv.bytes()) +
                     "\nAddress = 10.7.0.2/32\n\n[Peer]\nPublicKey = " + base64Encode(them.pub) +
                     "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 127.0.0.1:9\n";
  auto cfg = wg::ParseConfig(text);
  EXPECT_TRUE(cfg) << cfg.error().text();
  auto t = wg::Tunnel::New([](std::span<uint8_t>) {}, [](const Error&) {}, *cfg, clk);
  EXPECT_TRUE(t) << t.error().text();
  return std::move(*t);
}

TEST_F(CoreStateTest, ConnectionBlockAndLiveOnlyWhenConnected) {
  silentEcho echo;
  struct {
    connState state;
    bool tunnel;
    bool pinger;
    bool block;
    bool live;
  } cases[] = {
      {connState::connected, true, true, true, true},
      {connState::connected, true, false, true, false},
      {connState::connected, false, true, false, false},
      {connState::connecting, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(stateName(c.state)) + (c.tunnel ? " tunnel" : "") + (c.pinger ? " pinger" : ""));
    Core core(set, "", clk);
    T::cfg(core) = cfg;
    T::conn(core) = c.state;
    if (c.tunnel) T::tun(core) = idleTunnel(clk);
    T::router(core) = route::NewRouter({10, 7, 0, 2}, 1420, [](uint8_t, uint16_t, bool) { return std::string(); }, clk);
    T::region(core) = cfg.Regions[3];
    T::since(core) = clk.wallNow() + 123456789ns;
    if (c.pinger) T::pinger(core) = startPinger(std::vector<uint8_t>{127, 0, 0, 1}, clk, echo);
    json doc = core.State();
    ASSERT_EQ(doc.contains("connected"), c.block);
    EXPECT_EQ(doc.contains("live"), c.live);
    if (!c.block) continue;
    // Up to the tenth of a microsecond, in the local zone.
    EXPECT_TRUE(std::regex_match(doc["connected"]["since"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123456789(Z|[+-]\d\d:\d\d))")))
        << doc["connected"]["since"];
    app::testing::maskKeys(doc, {"since"});
    app::testing::expectGolden(doc["connected"], R"({
      "region": "Fast", "region_code": "NL", "link_id": "fast", "since": "*", "rtt_ms": 0, "up": false, "link": "starting",
      "tx": 0, "rx": 0, "programs": null, "login_ips": 0})");
    if (c.live) app::testing::expectGolden(doc["live"], R"({"pts": null, "sent": 0})");
  }
}


// Only the current tunnel's reports count: a replaced tunnel's late report changes nothing.
TEST_F(CoreStateTest, ReportsOfAReplacedTunnelAreIgnored) {
  Core core(set, "", clk);  // no "auto_switch": a report of the current tunnel is acted on at once
  T::cfg(core) = cfg;
  const uint64_t replaced = T::gen(core).begin();
  const uint64_t current = T::gen(core).begin();
  T::conn(core) = connState::connected;
  T::tun(core) = idleTunnel(clk);
  T::router(core) = route::NewRouter({10, 7, 0, 2}, 1420, [](uint8_t, uint16_t, bool) { return std::string(); }, clk);
  T::region(core) = cfg.Regions[3];
  auto link = [&] { return core.State()["connected"].value("link", ""); };

  T::relayLost(core, replaced);
  T::tunnelFailed(core, replaced);
  json doc = core.State();
  EXPECT_EQ(doc["state"], "connected");
  EXPECT_EQ(doc["error"], "");
  EXPECT_EQ(link(), "starting");

  T::relayLost(core, current);
  EXPECT_EQ(link(), "lost");
  EXPECT_EQ(core.State()["state"], "connected");  // the tunnel keeps trying its relay
  T::tunnelFailed(core, current);
  doc = core.State();
  EXPECT_EQ(doc["state"], "idle");
  EXPECT_EQ(doc["error"], kErrLinkLost);
  EXPECT_FALSE(T::tun(core));
}

// The kill switch: from a relay's loss the router holds the game's traffic, until the tunnel
// answers again (looked at once a second when there is no failover).
TEST_F(CoreStateTest, RelayLossHoldsTheTrafficUntilTheTunnelAnswersAgain) {
  Core core(set, "", clk);  // no "auto_switch"
  T::cfg(core) = cfg;
  const uint64_t g = T::gen(core).begin();
  T::conn(core) = connState::connected;
  T::tun(core) = idleTunnel(clk);
  auto rt = route::NewRouter({10, 7, 0, 2}, 1420, [](uint8_t, uint16_t, bool) { return std::string(); }, clk);
  T::router(core) = rt;
  T::relayLost(core, g);
  EXPECT_TRUE(rt->LinkDown());
  EXPECT_EQ(core.State()["connected"].value("link", ""), "lost");
  ASSERT_TRUE(clk.waitForSleepers(1));
  clk.advance(1s);  // the idle tunnel was never lost itself: it counts as answering
  for (int i = 0; i < 2000 && rt->LinkDown(); i++) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(rt->LinkDown());
  EXPECT_EQ(core.State()["connected"].value("link", ""), "starting");
}

TEST_F(CoreStateTest, HoldSettingIsStoredAndReachesTheLiveRouter) {
  app::testing::TempDataDir data;
  Core core(set, "", clk);
  auto rt = route::NewRouter({10, 7, 0, 2}, 1420, [](uint8_t, uint16_t, bool) { return std::string("game.exe"); }, clk);
  rt->SetPolicy({{"game.exe", "full"}}, {});
  rt->SetLinkDown(true);
  T::router(core) = rt;
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold);
    core.SetHoldWhenDown(hold);
    EXPECT_EQ(core.settings().HoldWhenDown, hold);
    EXPECT_EQ(core.State()["hold_when_down"], hold);
    std::vector<uint8_t> pkt = route::testpkt::udp({{192, 168, 1, 5}, 50000, {203, 0, 113, 7}, 3074}, 30);
    EXPECT_EQ(rt->Outbound(pkt, 1, 0).drop, hold);
  }
}

// The checks of a connect, in their order: each row mends the condition of the row before, while
// the conditions checked later stay broken, so each text shows which check comes first.
TEST(CoreConnectTest, FailureTextsInTheOrderOfTheChecks) {
  app::testing::TempDataDir data;
  json doc = json::parse(kConfigDoc);
  doc["allowed"] = false;
  doc["reason"] = "اشتراکت تموم شده";
  doc["plan"] = nullptr;
  doc["remote_config"]["min_app_version"] = "1.10";
  doc["regions"] = json::array({{{"link_id", "off"}, {"exit", "Off"}, {"online", false}}});
  struct {
    const char* name;
    std::function<void(json&, Settings&)> mend;
    std::optional<int> status;  // a fault of the panel's configuration endpoint
    std::string want;
  } rows[] = {
      {"no key", [](json&, Settings& s) { s.Key = ""; }, std::nullopt, errs::WrongKey.text()},
      {"panel fails", [](json&, Settings& s) { s.Key = "K1"; }, 500, panelServerError(500).text()},
      {"not allowed", [](json&, Settings&) {}, std::nullopt, "اشتراک فعال نیست: اشتراکت تموم شده"},
      {"too old", [](json& d, Settings&) { d["allowed"] = true; }, std::nullopt,
       "این نسخهی برنامه دیگه پشتیبانی نمیشه؛ آپدیت کن"},
      {"no game, system on without the flag",
       [](json& d, Settings& s) {
         d["remote_config"]["min_app_version"] = "1.6";
         s.Games = {{"untouched", false}, {"off", false}, {"paid", false}, {"noexe", false}};
         s.System = true;
       },
       std::nullopt, "هیچ بازیای انتخاب نشده"},
      {"system-wide passes; no server has the chosen link",
       [](json& d, Settings& s) {
         d["remote_config"]["flags"] = {{"system_wide", true}};
         s.Region = "de-1";
       },
       std::nullopt, "سروری برای اتصال پیدا نشد"},
      {"games on, automatic choice; the only server is off",
       [](json& d, Settings& s) {
         d["remote_config"].erase("flags");
         s.Games.clear();
         s.Region = "";
       },
       std::nullopt, "هیچ سروری جواب نداد"},
  };
  Settings set;
  set.Key = "K1";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Settings s = set;
    row.mend(doc, s);
    json scenario = {{"users", json::array({{{"key", "K1"}, {"config", doc}}})}};
    auto sim = panelsim::PanelSim::FromJSON(scenario.dump());
    ASSERT_TRUE(sim) << sim.error().text();
    ASSERT_TRUE((*sim)->Start());
    if (row.status) {
      panelsim::Fault f;
      f.status = *row.status;
      (*sim)->setFault(std::string(kPathConfig), f);
    }
    s.Panel = (*sim)->baseURL();
    Core core(s, "", Clock::real());
    auto r = core.Connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), row.want);
    json st = core.State();
    EXPECT_EQ(st["state"], "idle");
    EXPECT_EQ(st["error"], row.want);
    if (row.want == "هیچ سروری جواب نداد") {
      ASSERT_EQ(T::probes(core).size(), 1u);  // the probe results stay
      EXPECT_EQ(T::probes(core)[0].Err, kRegionOff);
      EXPECT_EQ(st["regions"][0]["probe_error"], kRegionOff);
    }
    set = s;
  }
}

TEST(CoreConnectTest, ConnectWhileNotIdleDoesNothing) {
  for (connState state : {connState::connecting, connState::connected}) {
    Core core(Settings{}, "");  // no key: a connect that ran would fail
    T::conn(core) = state;
    T::lastErr(core) = "earlier";
    EXPECT_TRUE(core.Connect());
    EXPECT_EQ(T::conn(core), state);
    EXPECT_EQ(T::lastErr(core), "earlier");
  }
}

}  // namespace
}  // namespace orvik::app
