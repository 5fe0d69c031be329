// The connection core in a real world: the panel simulator over loopback, two wireguard-go
// relays in network namespaces (one behind a proxy that holds every datagram toward it for a
// while) and the capture engine on fakedivert. The Core runs on a ManualClock, so the tunnel's
// timers (and with them the failover) move only when a test moves time.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/core.h"
#include "app/panel.h"
#include "app/probe_all.h"
#include "app/records_json.h"
#include "app/testing/core_access.h"
#include "app/testing/core_world.h"
#include "base/errors.h"
#include "base/format.h"
#include "base/log.h"
#include "base/testing/testing.h"
#include "route/test_packets.h"
#include "sys/divert.h"
#include "sys/udp.h"
#include "tools/fakedivert/control.h"
#include "tools/panel-sim/panel_sim.h"
#include "wg/testing/responder.h"
#include "wg/testing/wg_server.h"

namespace orvik::app {
namespace {

using nlohmann::json;
using wg::testing::WgServer;
using namespace std::chrono_literals;
using T = CoreTestAccess;

constexpr auto kSlowDelay = 80ms;  // added to every datagram toward the slow relay
constexpr std::array<uint8_t, 4> kGameIP = {192, 168, 1, 5};
constexpr uint16_t kGamePort = 50000;
// A public address (so the router does not take it for a local one) that each relay's namespace
// forwards to its echo service.
constexpr std::array<uint8_t, 4> kEchoIP = {198, 51, 100, 7};

// Loads nftables rules inside the relay's namespace.
Result<> nft(WgServer& relay, const std::string& rules) {
  auto r = relay.nsRun({"sh", "-c", "printf '%s' \"$0\" | nft -f -", rules});
  if (!r) return fail(r.error());
  return {};
}

// Cuts the relay off: every datagram toward its listen port is dropped.
Result<> cutOff(WgServer& relay) {
  return nft(relay, format("table inet orvikcut {\n  chain input {\n"
                           "    type filter hook input priority 0; policy accept;\n"
                           "    udp dport %d drop\n  }\n}\n",
                           relay.endpoint().port));
}
void reconnect(WgServer& relay) { (void)relay.nsRun({"nft", "delete", "table", "inet", "orvikcut"}); }

// Counts every datagram that reaches the relay's listen port from now on.
Result<> countToward(WgServer& relay) {
  return nft(relay, format("table inet orvikcount {\n  counter toward {}\n  chain input {\n"
                           "    type filter hook input priority -20; policy accept;\n"
                           "    udp dport %d counter name toward\n  }\n}\n",
                           relay.endpoint().port));
}
Result<uint64_t> countedToward(WgServer& relay) {
  auto out = relay.nsRun({"nft", "list", "counter", "inet", "orvikcount", "toward"});
  (void)relay.nsRun({"nft", "delete", "table", "inet", "orvikcount"});
  if (!out) return fail(out.error());
  auto at = out->find("packets ");
  if (at == std::string::npos) return fail("no counter in: " + *out);
  return std::stoull(out->substr(at + 8));
}

Result<> forwardEcho(WgServer& relay) {
  std::string rules =
      "table ip orvikecho {\n"
      "  chain pre {\n"
      "    type nat hook prerouting priority -100; policy accept;\n"
      "    ip daddr 198.51.100.7 udp dport 7 dnat to 10.77.0.1:7\n"
      "  }\n"
      "}\n";
  return nft(relay, rules);
}

// A UDP relay on 127.0.0.1 in front of a server: each datagram toward the server waits
// kSlowDelay first; the answers go back to the last client at once.
class delayProxy {
 public:
  static std::unique_ptr<delayProxy> start(const sys::UdpAddr& server) {
    auto front = sys::UdpSocket::listen({{127, 0, 0, 1}, 0});
    auto back = sys::UdpSocket::dial(server);
    if (!front || !back) return nullptr;
    std::unique_ptr<delayProxy> p(new delayProxy);
    p->front_ = std::move(*front);
    p->back_ = std::move(*back);
    p->up_ = std::thread([q = p.get()] { q->forward(); });
    p->down_ = std::thread([q = p.get()] { q->answer(); });
    return p;
  }
  ~delayProxy() {
    front_->close();
    back_->close();
    up_.join();
    down_.join();
  }
  sys::UdpAddr addr() const { return front_->localAddr(); }

 private:
  delayProxy() = default;
  void forward() {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      sys::UdpAddr from;
      auto n = front_->recvFrom(buf, from);
      if (!n) {
        if (front_->closed()) return;
        continue;
      }
      {
        std::lock_guard lk(mu_);
        client_ = from;
      }
      std::this_thread::sleep_for(kSlowDelay);
      (void)back_->send(std::span<const uint8_t>(buf.data(), *n));
    }
  }
  void answer() {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto n = back_->recv(buf);
      if (!n) {
        if (back_->closed()) return;
        continue;
      }
      sys::UdpAddr to;
      {
        std::lock_guard lk(mu_);
        to = client_;
      }
      (void)front_->sendTo(std::span<const uint8_t>(buf.data(), *n), to);
    }
  }

  std::unique_ptr<sys::UdpSocket> front_, back_;
  std::mutex mu_;  // guards client_
  sys::UdpAddr client_;
  std::thread up_, down_;
};

// The relays give the same tunnel address; another MTU makes a switch between them build a new
// router that takes the flows over, as a relay with another address does.
std::string withMTU(std::string config, int mtu) {
  return config.replace(config.find("DNS = "), 0, format("MTU = %d\n", mtu));
}

std::string withEndpoint(std::string config, const std::string& endpoint) {
  auto at = config.find("Endpoint = ");
  auto end = config.find('\n', at);
  return config.replace(at, end - at, "Endpoint = " + endpoint);
}

sys::divAddr outboundOn(uint32_t ifIdx, uint32_t subIfIdx) {
  sys::divAddr a;
  a.Flags = sys::kDivOutboundFlag | 0x00E00000;
  a.setIfIdx(ifIdx);
  a.setSubIfIdx(subIfIdx);
  return a;
}

class CoreWorldTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    slowProxy.reset();
    fast.reset();
    slow.reset();
  }

  void SetUp() override {
    if (!orvik::testing::isRoot()) GTEST_SKIP() << "needs root: network namespaces for the wireguard-go relays";
    if (!fast) {
      auto a = WgServer::start();
      ASSERT_TRUE(a) << a.error().text();
      fast = std::move(*a);
      auto b = WgServer::start();
      ASSERT_TRUE(b) << b.error().text();
      slow = std::move(*b);
      slowProxy = delayProxy::start(slow->endpoint());
      ASSERT_TRUE(slowProxy);
      for (WgServer* relay : {fast.get(), slow.get()}) {
        auto r = forwardEcho(*relay);
        ASSERT_TRUE(r) << r.error().text();
      }
    }
    auto c = fakedivert::Control::load();
    ASSERT_TRUE(c) << c.error().text();
    ctl = *c;
    ctl.reset();
  }
  void TearDown() override { log::setOutput(stderr); }

  // The panel: one user; the slow relay listed first, so that input order cannot pick the fast one.
  void startPanel(bool autoSwitch, const std::string& mode = "") {
    json regions = json::array({
        {{"link_id", "slow"}, {"exit", "Slow"}, {"region", "TR"}, {"online", true},
         {"endpoint", slowProxy->addr().str()},
         {"config", withMTU(withEndpoint(slow->clientConfig(), slowProxy->addr().str()), 1360)}},
        {{"link_id", "fast"}, {"exit", "Fast"}, {"region", "DE"}, {"online", true},
         {"endpoint", fast->endpoint().str()}, {"config", fast->clientConfig()}},
    });
    json scenario = {
        {"users", json::array({{{"key", "K1"}, {"phone", "09121234567"}, {"name", "Sara"}, {"plan", "gold"},
                                {"expires_at", "2027-03-20T23:59:59+03:30"}}})},
        {"plans", json::array({{{"id", "gold"}, {"name", "Gold"}, {"days", 30}, {"monthly_gb", 50}}})},
        {"regions", regions},
        {"remote_config",
         {{"games", json::array({{{"id", "g"}, {"name", "Game"}, {"exe", json::array({"CoreGame.exe"})}, {"mode", mode},
                                  {"login_domains", json::array({"login.game.example"})}}})},
          {"flags", {{"auto_switch", autoSwitch}}}}},
    };
    auto sim = panelsim::PanelSim::FromJSON(scenario.dump());
    ASSERT_TRUE(sim) << sim.error().text();
    panel = std::move(*sim);
    ASSERT_TRUE(panel->Start());
  }

  std::unique_ptr<Core> newCore() {
    Settings s;
    s.Key = "K1";
    s.Panel = panel->baseURL();
    auto core = std::make_unique<Core>(s, fakedivert::libraryDir(), clk);
    core->newOwner = [](Clock&) -> route::OwnerFunc {
      return [](uint8_t proto, uint16_t port, bool v6) {
        return proto == 17 && port == kGamePort && !v6 ? std::string("coregame.exe") : std::string();
      };
    };
    return core;
  }

  // A datagram of coregame.exe to the relay's echo service, through the capture handle `open`;
  // returns what the engine injected back.
  void expectEcho(uint32_t open, const std::string& text) {
    ASSERT_TRUE(ctl.waitReceivers(open, 3));
    std::vector<uint8_t> payload(text.begin(), text.end());
    auto out = wg::testing::udpPacket(kGameIP, kGamePort, kEchoIP, 7, payload);
    ASSERT_TRUE(ctl.push(open, out, outboundOn(7, 2)));
    // Late echoes of datagrams sent before (while the relay was cut off, say) are passed over.
    auto in = ctl.takeSent();
    while (in && wg::testing::udpPayload(in->bytes) != payload) in = ctl.takeSent();
    ASSERT_TRUE(in) << "no reply injected";
    EXPECT_EQ(in->open, open);
    std::span<const uint8_t> b = in->bytes;
    EXPECT_TRUE(std::equal(kGameIP.begin(), kGameIP.end(), b.begin() + 16));  // our own address again
    EXPECT_EQ(route::testpkt::get16(b, 22), kGamePort);
    EXPECT_EQ((std::array<uint8_t, 4>{b[12], b[13], b[14], b[15]}), kEchoIP);
    EXPECT_EQ(route::testpkt::get16(b, 20), 7);
    EXPECT_EQ(wg::testing::udpPayload(b), payload);
    EXPECT_TRUE(route::testpkt::checksumsValid(b));
    sys::divAddr want;  // inbound on the interface the datagram left by
    want.setIfIdx(7);
    want.setSubIfIdx(2);
    EXPECT_EQ(std::memcmp(&in->addr, &want, sizeof want), 0);
  }

  // Moves time a second at a time (each step lets the tasks run) until `done` holds.
  template <class F>
  bool stepUntil(F done, int maxSeconds) {
    for (int i = 0; i < maxSeconds; i++) {
      if (done()) return true;
      clk.advance(1s);
      std::this_thread::sleep_for(3ms);
    }
    return done();
  }
  template <class F>
  bool playUntil(uint32_t open, F done, int maxSeconds);
  // Waits in real time.
  template <class F>
  static bool waitUntil(F done, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  static std::unique_ptr<WgServer> fast, slow;
  static std::unique_ptr<delayProxy> slowProxy;
  app::testing::TempDataDir data;
  fakedivert::Control ctl;
  ManualClock clk;
  std::unique_ptr<panelsim::PanelSim> panel;
};

std::unique_ptr<WgServer> CoreWorldTest::fast, CoreWorldTest::slow;
std::unique_ptr<delayProxy> CoreWorldTest::slowProxy;

// The members of every document of the user of startPanel.
const char* kSignedIn = R"(
    "version": "1.6.0", "error": "", "notice": "", "logged_in": true, "has_key": true, "region_choice": "",
    "updating": "", "update_pending": "", "auto_connect": false, "hold_when_down": true, "direct_when_faster": false, "sessions": [], "panel": "*",
    "user": {"name": "Sara", "phone": "09121234567", "plan_id": "gold", "expires_at": "2027-03-20T23:59:59+03:30",
             "used_bytes": 0, "used_seconds": 0},
    "plan": {"id": "gold", "name": "Gold", "monthly_hours": 0, "monthly_gb": 50, "free": false},
    "allowed": true, "reason": "",
    "games": [{"id": "g", "name": "Game", "on": true, "allowed": true, "launcher": false, "mode": "full",
               "running": false, "has_exe": true}],
    "latest_version": "", "system_allowed": false, "system": false,)";

// The document, with the volatile members masked, equals kSignedIn followed by `rest`.
void expectSignedIn(json doc, const std::set<std::string>& volatileKeys, const char* rest) {
  app::testing::maskKeys(doc, volatileKeys);
  app::testing::expectGolden(doc, (std::string("{") + kSignedIn + rest + "}").c_str());
}

TEST_F(CoreWorldTest, ConnectPicksTheLowerHandshakeRTTAndCarriesAFullProgram) {
  startPanel(false);
  auto core = newCore();
  std::FILE* logFile = std::tmpfile();
  log::setOutput(logFile);
  ASSERT_TRUE(core->Connect());
  log::setOutput(stderr);

  ASSERT_EQ(T::probes(*core).size(), 2u);
  EXPECT_EQ(T::probes(*core)[0].LinkID, "fast");
  EXPECT_EQ(T::probes(*core)[1].LinkID, "slow");
  EXPECT_EQ(T::probes(*core)[1].Err, "");
  EXPECT_GE(T::probes(*core)[1].RTT, kSlowDelay);  // the delay really lay on the slow relay's path
  ASSERT_TRUE(T::region(*core));
  EXPECT_EQ(T::region(*core)->LinkID, "fast");
  EXPECT_EQ(T::conn(*core), connState::connected);
  EXPECT_EQ(loadSettings().LastLink, "fast");  // saved, though the choice was automatic

  std::rewind(logFile);
  std::string logged(4096, '\0');
  logged.resize(std::fread(logged.data(), 1, logged.size(), logFile));
  std::fclose(logFile);
  std::string head = "connected to Fast (" + fast->endpoint().str() + ") rtt=";
  EXPECT_NE(logged.find(head), std::string::npos) << logged;
  EXPECT_NE(logged.find(" games=map[coregame.exe:full] smart=false\n"), std::string::npos) << logged;

  expectEcho(0, "through the tunnel");
  json doc = core->State();
  EXPECT_EQ(doc["connected"]["programs"], json::array({"coregame.exe"}));
  EXPECT_GT(doc["connected"]["tx"].get<uint64_t>(), 0u);
  EXPECT_GT(doc["connected"]["rx"].get<uint64_t>(), 0u);
  EXPECT_EQ(doc["connected"]["up"], true);
  auto seen = fast->peerTransfer();
  ASSERT_TRUE(seen);
  EXPECT_GT(seen->rx, 0u);

  core->Disconnect();
  for (uint32_t open : {0u, 1u}) EXPECT_EQ(ctl.state(open), fakedivert::HandleState::Closed) << open;
}

TEST_F(CoreWorldTest, SmartGameAlsoCapturesDNSAnswers) {
  startPanel(false, "smart");
  auto core = newCore();
  std::FILE* logFile = std::tmpfile();
  log::setOutput(logFile);
  ASSERT_TRUE(core->Connect());
  log::setOutput(stderr);
  std::rewind(logFile);
  std::string logged(4096, '\0');
  logged.resize(std::fread(logged.data(), 1, logged.size(), logFile));
  std::fclose(logFile);
  EXPECT_NE(logged.find(" games=map[coregame.exe:smart] smart=true\n"), std::string::npos) << logged;
  auto filters = ctl.filters();
  ASSERT_EQ(filters.size(), 3u);
  EXPECT_EQ(filters[2], "inbound and !loopback and (ip or ipv6) and udp.SrcPort == 53");
  // Smart mode sends only login traffic: the game's datagram to the echo service stays direct.
  ASSERT_TRUE(ctl.waitReceivers(0, 3));
  auto out = wg::testing::udpPacket(kGameIP, kGamePort, kEchoIP, 7, std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(ctl.push(0, out, outboundOn(7, 2)));
  auto passed = ctl.takeSent();
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->bytes, out);
}

TEST_F(CoreWorldTest, FailedEngineStartClosesEverythingAndKeepsTheProbes) {
  startPanel(false);
  auto core = newCore();
  ctl.failOpen("", 5);  // access denied
  auto r = core->Connect();
  ASSERT_FALSE(r);
  const std::string want = sys::divError(5).text() + " (capture)";  // the IPv4 handle's open failed
  EXPECT_EQ(r.error().text(), want);
  EXPECT_EQ(T::conn(*core), connState::idle);
  EXPECT_EQ(T::lastErr(*core), want);
  EXPECT_EQ(T::probes(*core).size(), 2u);
  EXPECT_FALSE(T::pinger(*core));
  // The tunnel made before the failure was closed: past its keepalive and its rekey, nothing
  // more reaches the relay it had its handshake with.
  auto counted = countToward(*fast);
  ASSERT_TRUE(counted) << counted.error().text();
  for (int i = 0; i < 130; i++) clk.advance(1s);
  std::this_thread::sleep_for(100ms);  // a datagram the timer task sent would have arrived
  auto n = countedToward(*fast);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 0u);
}

// Moves time a second at a time while coregame.exe keeps sending through capture handle
// `open` (so the tunnel has data unanswered), until `done` holds.
template <class F>
bool CoreWorldTest::playUntil(uint32_t open, F done, int maxSeconds) {
  auto out = wg::testing::udpPacket(kGameIP, kGamePort, kEchoIP, 7, std::vector<uint8_t>{'g'});
  for (int i = 0; i < maxSeconds; i++) {
    if (done()) return true;
    (void)ctl.push(open, out, outboundOn(7, 2));
    clk.advance(1s);
    std::this_thread::sleep_for(3ms);
  }
  return done();
}

// A reply of the echo service to the game's flow as the relay's tunnel would deliver it: for the
// router of the connection, whose translation of the flow says where it goes.
route::InboundResult replyThrough(route::Router& rt, const std::array<uint8_t, 4>& tunIP) {
  static std::vector<uint8_t> pkt;
  pkt = wg::testing::udpPacket(kEchoIP, 7, tunIP, kGamePort, std::vector<uint8_t>{'r'});
  return rt.Inbound(pkt);
}

TEST_F(CoreWorldTest, SilentRelayWithoutAutoSwitchShowsTheLinkDownUntilItAnswersOrTheTunnelGivesUp) {
  startPanel(false);
  auto core = newCore();
  ASSERT_TRUE(core->Connect());
  ASSERT_EQ(T::region(*core)->LinkID, "fast");
  expectEcho(0, "before");
  auto cut = cutOff(*fast);
  ASSERT_TRUE(cut) << cut.error().text();
  struct undo {
    ~undo() { reconnect(*fast); }
  } restore;
  auto link = [&] { return core->State()["connected"].value("link", ""); };
  ASSERT_TRUE(playUntil(0, [&] { return link() == "lost"; }, 200)) << core->State().dump();
  json doc = core->State();
  EXPECT_EQ(doc["state"], "connected");
  EXPECT_EQ(doc["connected"]["up"], false);
  EXPECT_EQ(doc["error"], "");
  EXPECT_EQ(doc["connected"]["link_id"], "fast");  // no switch without the flag
  // The relay's host still answers ping (only its UDP is cut), but the link figures follow the
  // tunnel: the seconds since the loss are lost samples, not "good" ones.
  auto newestRTT = [&] {
    json pts = core->State()["live"]["pts"];
    return pts.is_array() && !pts.empty() ? pts.back().value("rtt", 0.0) : 0.0;
  };
  EXPECT_TRUE(stepUntil([&] { return newestRTT() == -1; }, 5)) << core->State()["live"].dump();

  // The relay answers again: the same tunnel is up again.
  reconnect(*fast);
  ASSERT_TRUE(playUntil(0, [&] { return link() == "up"; }, 200)) << core->State().dump();
  expectEcho(0, "after the relay came back");

  // Cut for good: the handshake give-up still ends the connection.
  ASSERT_TRUE(cutOff(*fast));
  ASSERT_TRUE(playUntil(0, [&] { return core->State()["state"] == "idle"; }, 200)) << core->State().dump();
  doc = core->State();
  EXPECT_EQ(doc["error"], kErrLinkLost);
  EXPECT_FALSE(doc.contains("connected"));
  // The engine stops just after the state turns idle.
  for (uint32_t open : {0u, 1u})
    EXPECT_TRUE(waitUntil([&] { return ctl.state(open) == fakedivert::HandleState::Closed; })) << open;
}

// Each connection that ended leaves its summary, newest first, kept in the settings; an attempt
// that never connected leaves none.
TEST_F(CoreWorldTest, DisconnectKeepsTheSessionSummary) {
  startPanel(false);
  auto core = newCore();
  core->Disconnect();
  EXPECT_EQ(core->State()["sessions"], json::array());
  for (const char* round : {"first", "second"}) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(core->Connect());
    const std::string since = core->State()["connected"].value("since", "");
    clk.advance(90s);
    core->Disconnect();
    json s = core->State()["sessions"];
    ASSERT_TRUE(s.is_array() && !s.empty()) << s.dump();
    EXPECT_EQ(s[0]["start"], since);
    EXPECT_EQ(s[0]["seconds"], 90);
    EXPECT_EQ(s[0]["region"], "Fast");
    EXPECT_EQ(s[0]["link_id"], "fast");
    EXPECT_EQ(s[0]["saved_ms"], nullptr) << "no game server was measured";
    EXPECT_EQ(s[0]["loss"], 0.0);
    EXPECT_EQ(s[0]["direct_loss"], 0.0);
  }
  EXPECT_EQ(loadSettings().Sessions.size(), 2u);
  EXPECT_EQ(core->State()["notice"], "");
}

// While connected: a probe measures the other relay beside the live tunnel; the player's choice
// of the other relay moves the connection at once, engine and flow kept; and the chosen relay is
// preferred, not pinned: when it goes silent the connection moves to the best other.
TEST_F(CoreWorldTest, AChosenRelayIsSwitchedToLiveAndPreferredNotPinned) {
  startPanel(true);
  auto core = newCore();
  ASSERT_TRUE(core->Connect());
  ASSERT_EQ(T::region(*core)->LinkID, "fast");
  expectEcho(0, "before");
  const auto tunnel = T::tun(*core);
  auto probeOf = [&](const std::string& link) {
    std::lock_guard lk(T::mu(*core));
    for (const probeResult& p : T::probes(*core))
      if (p.LinkID == link) return p;
    return probeResult{};
  };
  ASSERT_TRUE(core->ProbeServers());
  EXPECT_EQ(T::tun(*core), tunnel) << "the probe touched the tunnel";
  EXPECT_EQ(probeOf("slow").LinkID, "slow");
  EXPECT_EQ(probeOf("slow").Err, "");
  EXPECT_EQ(probeOf("fast").Err, "") << "the live relay reads as answering";
  expectEcho(0, "after the probe");

  core->SetRegion("slow");
  json doc = core->State();
  EXPECT_EQ(doc["connected"]["link_id"], "slow") << doc.dump();
  EXPECT_EQ(doc["region_choice"], "slow");
  EXPECT_EQ(doc["error"], "");
  EXPECT_EQ(doc["notice"], "") << "the player's own switch is no news";
  EXPECT_EQ(ctl.filters().size(), 2u) << "a second engine was started";
  ASSERT_TRUE(waitUntil([&] { return core->State()["connected"].value("link", "") == "up"; }))
      << core->State().dump();
  expectEcho(0, "after the switch");

  auto cut = cutOff(*slow);
  ASSERT_TRUE(cut) << cut.error().text();
  struct undo {
    ~undo() { reconnect(*slow); }
  } restore;
  ASSERT_TRUE(playUntil(0, [&] {
    std::lock_guard lk(T::mu(*core));
    return T::conn(*core) == connState::switching || T::notice(*core) == kNoticeSwitched;
  }, 200)) << core->State().dump();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lk(T::mu(*core));
    return T::conn(*core) == connState::connected && T::notice(*core) == kNoticeSwitched;
  })) << core->State().dump();
  EXPECT_EQ(T::region(*core)->LinkID, "fast");
  EXPECT_EQ(core->settings().Region, "slow") << "the choice stays the player's";
}

TEST_F(CoreWorldTest, AutoSwitchMovesTheRunningFlowToTheOtherRelayWithoutAskingThePanel) {
  startPanel(true);
  auto core = newCore();
  ASSERT_TRUE(core->Connect());
  ASSERT_EQ(T::region(*core)->LinkID, "fast");
  expectEcho(0, "before the cut");
  // The panel is down from now on: a configuration this young serves as it is.
  panelsim::Fault down;
  down.status = 500;
  panel->setFault(std::string(kPathConfig), down);
  panel->clearRequests();
  auto cut = cutOff(*fast);
  ASSERT_TRUE(cut) << cut.error().text();
  struct undo {
    ~undo() { reconnect(*fast); }
  } restore;

  // Time moves only until the loss is reported; the switch itself waits on nothing but the
  // relays (and moving time faster than the slow relay's 80 ms would make it look silent too).
  ASSERT_TRUE(playUntil(0, [&] {
    std::lock_guard lk(T::mu(*core));
    return (T::conn(*core) == connState::switching || T::conn(*core) == connState::retrying) || T::notice(*core) == kNoticeSwitched;
  }, 200)) << core->State().dump();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lk(T::mu(*core));
    return T::conn(*core) == connState::connected && T::notice(*core) == kNoticeSwitched;
  })) << core->State().dump();
  // Good news is a notice, not an error, and it ends with the connection.
  json doc = core->State();
  EXPECT_EQ(doc["error"], "");
  EXPECT_EQ(doc["notice"], kNoticeSwitched);
  EXPECT_EQ(T::region(*core)->LinkID, "slow");
  EXPECT_EQ(loadSettings().LastLink, "slow");
  ASSERT_EQ(T::probes(*core).size(), 2u);
  EXPECT_EQ(T::probes(*core)[0].LinkID, "slow");
  EXPECT_EQ(T::probes(*core)[1].LinkID, "fast");
  EXPECT_EQ(T::probes(*core)[1].Err, kNoAnswer);
  // The new tunnel's handshake takes the slow relay's round trip.
  EXPECT_TRUE(waitUntil([&] { return core->State()["connected"].value("link", "") == "up"; }))
      << core->State().dump();

  // The game's flow continues: the slow relay gives another MTU, and the new router took the
  // flow's translation over, so its replies reach the game without a new datagram.
  ASSERT_TRUE(T::router(*core));
  auto in = replyThrough(*T::router(*core), slow->clientAddr());
  EXPECT_TRUE(in.ok);
  EXPECT_EQ(in.IfIdx, 7u);
  EXPECT_EQ(in.SubIfIdx, 2u);
  // The engine ran on throughout: its handles (opens 0 and 1) carry the game on the new relay.
  EXPECT_EQ(ctl.filters().size(), 2u) << "a second engine was started";
  EXPECT_EQ(ctl.state(0), fakedivert::HandleState::Open);
  expectEcho(0, "after the switch");
  // Asked once, afterwards (and refused; the connection does not mind).
  ASSERT_TRUE(waitUntil([&] { return panel->requests().size() >= 1; }));
  int configs = 0;
  for (const auto& r : panel->requests()) configs += r.path == kPathConfig;
  EXPECT_EQ(configs, 1);
  core->Disconnect();
  EXPECT_EQ(core->State()["notice"], "");
}

// A game switched off while a failover moves the connection to the relay that gives another
// MTU reaches the router the connection goes on with.
TEST_F(CoreWorldTest, GameSwitchedOffDuringAFailoverStaysOff) {
  startPanel(true);
  auto core = newCore();
  ASSERT_TRUE(core->Connect());
  ASSERT_EQ(T::region(*core)->LinkID, "fast");
  expectEcho(0, "before the cut");
  ASSERT_TRUE(cutOff(*fast));
  struct undo {
    ~undo() { reconnect(*fast); }
  } restore;
  bool switched = false;
  ASSERT_TRUE(playUntil(0, [&] {
    std::unique_lock lk(T::mu(*core));
    const bool failing = T::conn(*core) == connState::switching;
    switched = T::notice(*core) == kNoticeSwitched;
    lk.unlock();
    if (failing) core->SetGame("g", false);
    return failing || switched;
  }, 200)) << core->State().dump();
  if (switched) GTEST_SKIP() << "the switch was over before the test saw it";
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lk(T::mu(*core));
    return T::notice(*core) == kNoticeSwitched;
  })) << core->State().dump();
  std::shared_ptr<route::Router> rt;
  {
    std::lock_guard lk(T::mu(*core));
    EXPECT_EQ(T::region(*core)->LinkID, "slow");
    rt = T::router(*core);
  }
  ASSERT_TRUE(rt);
  auto pkt = wg::testing::udpPacket(kGameIP, kGamePort, kEchoIP, 7, std::vector<uint8_t>{'x'});
  EXPECT_FALSE(rt->Outbound(pkt, 7, 2).tunnel) << "the switch was lost";
  core->Disconnect();
}

// A configuration older than 10 minutes is refreshed before the relays are probed: the panel now
// reports the slow relay off, so there is nothing to move to (the held configuration would have
// moved the connection there).
TEST_F(CoreWorldTest, AutoSwitchWithAnOldConfigurationAsksThePanelFirst) {
  startPanel(true);
  auto core = newCore();
  ASSERT_TRUE(core->Connect());
  ASSERT_EQ(T::region(*core)->LinkID, "fast");
  expectEcho(0, "before the cut");
  AppConfig now;
  {
    std::lock_guard lk(T::mu(*core));
    T::cfgAt(*core) = clk.now() - 11min;
    now = *T::cfg(*core);
  }
  ASSERT_EQ(now.Regions[0].LinkID, "slow");
  now.Regions[0].Online = false;
  panelsim::Fault answer;
  answer.body = toJSON(now).dump();
  panel->setFault(std::string(kPathConfig), answer);
  ASSERT_TRUE(cutOff(*fast));
  struct undo {
    ~undo() { reconnect(*fast); }
  } restore;
  ASSERT_TRUE(playUntil(0, [&] {
    std::lock_guard lk(T::mu(*core));
    return (T::conn(*core) == connState::switching || T::conn(*core) == connState::retrying);
  }, 200)) << core->State().dump();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lk(T::mu(*core));
    return T::conn(*core) == connState::retrying;
  })) << core->State().dump();
  std::lock_guard lk(T::mu(*core));
  EXPECT_EQ(T::region(*core)->LinkID, "fast");
  ASSERT_FALSE(T::probes(*core).empty());
  EXPECT_EQ(T::probes(*core)[0].LinkID, "slow");
  EXPECT_EQ(T::probes(*core)[0].Err, kRegionOff);
  EXPECT_FALSE(T::cfg(*core)->Regions[0].Online) << "the refreshed configuration is the one held now";
}

TEST_F(CoreWorldTest, AutoSwitchWithEveryRelaySilentKeepsTryingUntilOneAnswersOrDisconnect) {
  for (bool disconnect : {false, true}) {
    SCOPED_TRACE(disconnect ? "Disconnect during the wait" : "a relay answers again");
    ctl.reset();
    startPanel(true);
    auto core = newCore();
    ASSERT_TRUE(core->Connect());
    ASSERT_EQ(T::region(*core)->LinkID, "fast");
    expectEcho(0, "before the cut");
    ASSERT_TRUE(cutOff(*fast));
    ASSERT_TRUE(cutOff(*slow));
    struct undo {
      ~undo() {
        reconnect(*fast);
        reconnect(*slow);
      }
    } restore;
    ASSERT_TRUE(playUntil(0, [&] {
      std::lock_guard lk(T::mu(*core));
      return (T::conn(*core) == connState::switching || T::conn(*core) == connState::retrying);
    }, 200)) << core->State().dump();
    // The round's probe of the other relay runs in real time.
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lk(T::mu(*core));
      return T::conn(*core) == connState::retrying;
    })) << core->State().dump();
    json doc = core->State();
    EXPECT_EQ(doc["state"], "connected");  // not idle mid-match
    EXPECT_EQ(doc["error"], kErrLinkLost);
    EXPECT_EQ(doc["connected"]["link"], "retrying");
    EXPECT_EQ(doc["connected"]["up"], false);

    if (disconnect) {
      core->Disconnect();
      EXPECT_EQ(core->State()["state"], "idle");
      // The failover ends at its wait: however much time passes, nothing comes up again.
      for (int i = 0; i < 120; i++) {
        clk.advance(1s);
        std::this_thread::sleep_for(1ms);
      }
      reconnect(*slow);
      std::this_thread::sleep_for(300ms);
      doc = core->State();
      EXPECT_EQ(doc["state"], "idle");
      EXPECT_FALSE(doc.contains("connected"));
      EXPECT_EQ(ctl.filters().size(), 2u) << "an engine was started after the Disconnect";
      for (uint32_t open : {0u, 1u}) EXPECT_EQ(ctl.state(open), fakedivert::HandleState::Closed) << open;
      continue;
    }
    reconnect(*slow);
    // Time moves while the failover waits between rounds, and stands while it probes.
    ASSERT_TRUE(waitUntil([&] {
      std::unique_lock lk(T::mu(*core));
      if (T::conn(*core) == connState::retrying) {
        lk.unlock();
        clk.advance(1s);
        return false;
      }
      return T::conn(*core) == connState::connected && T::notice(*core) == kNoticeSwitched;
    }, 60s)) << core->State().dump();
    EXPECT_EQ(T::region(*core)->LinkID, "slow");
    EXPECT_TRUE(waitUntil([&] { return core->State()["connected"].value("link", "") == "up"; }))
        << core->State().dump();
    expectEcho(0, "through the relay that answered");
  }
}

TEST_F(CoreWorldTest, DisconnectDuringAConnectAttempt) {
  startPanel(false);
  auto core = newCore();
  ASSERT_TRUE(core->refreshConfig());
  panelsim::Fault slowPanel;
  slowPanel.delayMs = 400;
  slowPanel.times = 1;
  panel->setFault(std::string(kPathConfig), slowPanel);

  Result<> first, second;
  std::thread a([&] { first = core->Connect(); });
  ASSERT_TRUE(waitUntil([&] { return core->State()["state"] == "connecting"; }));
  EXPECT_TRUE(core->Connect());  // returns at once and leaves the attempt alone
  expectSignedIn(core->State(), {"panel"}, R"(
    "state": "connecting",
    "regions": [
      {"link_id": "slow", "name": "Slow", "region": "TR", "online": true},
      {"link_id": "fast", "name": "Fast", "region": "DE", "online": true}])");

  core->Disconnect();
  EXPECT_EQ(core->State()["state"], "idle");
  // A new connect while the first attempt still waits for the panel: the first one ends when
  // the panel answers, the new one goes through.
  std::thread b([&] { second = core->Connect(); });
  a.join();
  b.join();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(ConnectCancelled)) << first.error().text();
  EXPECT_TRUE(second) << second.error().text();
  EXPECT_EQ(T::conn(*core), connState::connected);
  EXPECT_EQ(T::lastErr(*core), "");

  // Only the stored connection's engine ever captured (two handles: IPv4 and IPv6).
  EXPECT_EQ(ctl.filters().size(), 2u);
  int open = 0;
  for (uint32_t i = 0; i < 2; i++) open += ctl.state(i) == fakedivert::HandleState::Open;
  EXPECT_EQ(open, 2);
  int configs = 0;
  for (const auto& r : panel->requests()) configs += r.path == kPathConfig;
  EXPECT_EQ(configs, 3);  // the refresh and the two attempts; the no-op connect asked nothing

  core->Disconnect();
  for (uint32_t i = 0; i < 2; i++) EXPECT_EQ(ctl.state(i), fakedivert::HandleState::Closed) << i;
}

// Disconnect, or sign-out (Disconnect, then the key and the configuration cleared), while a
// connect waits for the panel: the attempt ends when the panel answers, nothing comes up, and
// the answer of a refresh made for the old key is not kept.
TEST_F(CoreWorldTest, DisconnectOrSignOutEndsAConnectAttempt) {
  for (bool signOut : {false, true}) {
    SCOPED_TRACE(signOut ? "sign-out" : "Disconnect");
    ctl.reset();
    startPanel(false);
    auto core = newCore();
    panelsim::Fault slowPanel;
    slowPanel.delayMs = 400;
    slowPanel.times = 1;
    panel->setFault(std::string(kPathConfig), slowPanel);
    Result<> attempt;
    std::thread a([&] { attempt = core->Connect(); });
    ASSERT_TRUE(waitUntil([&] { return core->State()["state"] == "connecting"; }));
    core->Disconnect();
    if (signOut) {
      std::lock_guard lk(T::mu(*core));
      T::settings(*core).Key.clear();
      T::cfg(*core).reset();
    }
    a.join();
    ASSERT_FALSE(attempt);
    EXPECT_TRUE(attempt.error().is(signOut ? errs::WrongKey : ConnectCancelled)) << attempt.error().text();
    json doc = core->State();
    EXPECT_EQ(doc["state"], "idle");
    EXPECT_EQ(doc["error"], "");
    EXPECT_EQ(doc["logged_in"], !signOut);
    EXPECT_EQ(T::cfg(*core).has_value(), !signOut) << "the configuration of a signed-out key came back";
    EXPECT_FALSE(T::tun(*core));
    EXPECT_TRUE(ctl.filters().empty()) << "an engine was started";
  }
}

TEST_F(CoreWorldTest, AnAttemptThatFailsAfterAnotherConnectedLeavesItConnected) {
  startPanel(false);
  auto core = newCore();
  panelsim::Fault slowFailure;
  slowFailure.delayMs = 400;
  slowFailure.status = 500;
  slowFailure.times = 1;
  panel->setFault(std::string(kPathConfig), slowFailure);

  Result<> first;
  std::thread a([&] { first = core->Connect(); });
  ASSERT_TRUE(waitUntil([&] { return core->State()["state"] == "connecting"; }));
  core->Disconnect();
  ASSERT_TRUE(core->Connect());  // the panel answers this one at once
  a.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), panelServerError(500).text());
  json doc = core->State();
  EXPECT_EQ(doc["state"], "connected");
  EXPECT_EQ(doc["error"], "");
  EXPECT_TRUE(doc.contains("connected"));
  expectEcho(0, "still carried");
}

TEST_F(CoreWorldTest, StateDocuments) {
  startPanel(true);
  auto core = newCore();

  // Signed in and idle, with the results of a probe run.
  ASSERT_TRUE(core->refreshConfig());
  auto results = probeAll(T::cfg(*core)->Regions);
  {
    std::lock_guard lk(T::mu(*core));
    T::probes(*core) = results;
  }
  expectSignedIn(core->State(), {"panel", "rtt_ms"}, R"(
    "state": "idle",
    "regions": [
      {"link_id": "slow", "name": "Slow", "region": "TR", "online": true, "rtt_ms": "*", "probe_error": ""},
      {"link_id": "fast", "name": "Fast", "region": "DE", "online": true, "rtt_ms": "*", "probe_error": ""}])");

  // Connected, with one sample of the pinger taken.
  ASSERT_TRUE(core->Connect());
  clk.advance(1s);
  ASSERT_TRUE(waitUntil([&] { return core->State()["live"]["sent"] == 1; }));
  expectSignedIn(core->State(), {"panel", "rtt_ms", "since", "t", "rtt", "avg"}, R"(
    "state": "connected",
    "regions": [
      {"link_id": "slow", "name": "Slow", "region": "TR", "online": true, "rtt_ms": "*", "probe_error": ""},
      {"link_id": "fast", "name": "Fast", "region": "DE", "online": true, "rtt_ms": "*", "probe_error": ""}],
    "connected": {"region": "Fast", "region_code": "DE", "link_id": "fast", "since": "*", "rtt_ms": "*",
                  "up": true, "link": "up", "tx": 0, "rx": 0, "programs": null, "login_ips": 0},
    "live": {"pts": [{"t": "*", "rtt": "*"}], "sent": 1, "loss": 0, "avg": "*", "grade": "measuring"})");
}

}  // namespace
}  // namespace orvik::app

#else

TEST(CoreWorldTest, NeedsNetworkNamespaces) {
  GTEST_SKIP() << "needs Linux: wireguard-go relays in network namespaces";
}

#endif
