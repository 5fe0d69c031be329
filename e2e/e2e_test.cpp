// The whole client against real programs and servers: the network-namespace world of
// e2e/world.sh, the client in the "pc" namespace on the built-in Linux capture layer, a game
// program (game.exe), a browser-like program and a blocked one, all asking an echo server that
// answers with the address it saw.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Namespaces "olt<pid>-pc" and so on: runs side by side (several build trees) never meet.
constexpr const char* kPrefixBase = "olt";
constexpr const char* kDirect = "from=192.168.50.2:";
constexpr const char* kRelay = "from=198.18.";  // a relay's public address, after its NAT
constexpr const char* kGame = "203.0.113.7 7777";
constexpr const char* kGame6 = "2001:db8:113::7 7777";
constexpr const char* kGameMapped = "::ffff:203.0.113.7 7777";  // IPv4 through an IPv6 socket
constexpr const char* kLogin = "login.game.test 443";  // dnsmasq answers 203.0.113.8

struct Out {
  int rc = -1;
  std::string text;
};

std::string prefixOf(int pid) { return kPrefixBase + std::to_string(pid); }
const std::string kPrefix = prefixOf(getpid());

std::string worldDirOf(const std::string& prefix) {
  return std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/" + prefix + "-world";
}
std::string worldDir() { return worldDirOf(kPrefix); }

// The world's links: instant unless the environment asks for distances (OLW_DELAY=1), so that
// the suite can be run once in the world with real round trips; a suite may ask for them itself.
std::string worldDelay = "${OLW_DELAY:-0}";
Out shAs(const std::string& prefix, const std::string& cmd) {
  std::string full = "OLW_DELAY=" + worldDelay + " OLW_PREFIX=" + prefix + " OLW_DIR=" + worldDirOf(prefix) + " " +
                     cmd + " 2>&1";
  Out o;
  FILE* p = popen(full.c_str(), "r");
  if (!p) return o;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) o.text.append(buf, n);
  int st = pclose(p);
  o.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}
Out sh(const std::string& cmd) { return shAs(kPrefix, cmd); }
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string world() { return std::string(ORVIK_SOURCE_DIR) + "/e2e/world.sh"; }
std::string inPC(const std::string& cmd) { return "ip netns exec " + kPrefix + "-pc " + cmd; }

// Worlds of earlier runs whose test process is gone.
void removeLeftoverWorlds() {
  std::string list = sh("ip netns list").text;
  for (size_t at = 0; (at = list.find(kPrefixBase, at)) != std::string::npos; at++) {
    if (at > 0 && list[at - 1] != '\n') continue;
    size_t end = list.find("-pc", at);
    if (end == std::string::npos) continue;
    std::string digits = list.substr(at + 3, end - at - 3);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::atoi(digits.c_str());
    if (pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH) shAs(prefixOf(pid), world() + " down");
  }
}
std::string program(const std::string& name) { return worldDir() + "/bin/" + name; }

std::string token() {
  FILE* f = fopen((worldDir() + "/token").c_str(), "r");
  if (!f) return "";
  char buf[128] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  return std::string(buf, n);
}

// One UI API request inside the PC; the answer as JSON (null when it is none).
nlohmann::json api(const std::string& method, const std::string& path, const std::string& body = "") {
  std::string cmd = inPC(program("e2e-game") + " http " + method + " 51888 " + path + " " + token());
  if (!body.empty()) cmd += " '" + body + "'";
  return nlohmann::json::parse(sh(cmd).text, nullptr, false);
}

int64_t counter(const nlohmann::json& st, const char* key) {
  if (!st.is_object() || !st.contains("connected") || !st["connected"].is_object()) return -1;
  const auto& v = st["connected"][key];
  return v.is_number() ? v.get<int64_t>() : -1;
}

class E2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bringUp("${OLW_DELAY:-0}"); }
  static void bringUp(const char* delay) {
    worldDelay = delay;
    if (geteuid() != 0) return;
    removeLeftoverWorlds();
    Out up = sh(world() + " up " + ORVIK_BUILD_DIR);
    if (up.rc == 0) up = sh(world() + " client");
    upError_ = up.rc == 0 ? "" : up.text;
    if (upError_.empty()) {
      auto r = api("POST", "/api/login", R"({"key":"demo-key-1"})");
      if (!r.is_object() || r.value("logged_in", false) != true) upError_ = "sign-in failed: " + r.dump();
    }
  }
  static void TearDownTestSuite() {
    if (geteuid() == 0) sh(world() + " down");
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces, TUN devices and routes";
    ASSERT_EQ(upError_, "") << "the world did not come up";
  }

  void connect() {
    auto r = api("POST", "/api/connect");
    ASSERT_TRUE(r.is_object()) << r.dump();
    ASSERT_EQ(r.value("state", ""), "connected") << r.dump();
  }
  void disconnect() {
    auto r = api("POST", "/api/disconnect");
    ASSERT_EQ(r.value("state", ""), "idle") << r.dump();
  }
  // UDP from a program: up to `count` datagrams 250 ms apart, until `want` is seen. The relay
  // may take a moment to accept the tunnel's first handshake, so the first few may be lost.
  static std::string udpUntil(const std::string& exe, const std::string& want, int count = 40,
                              const std::string& to = kGame) {
    Out o = sh(inPC(program(exe) + " udp " + to + " " + std::to_string(count) + " 250 | grep -F -m1 '" + want + "'"));
    return o.text;
  }
  static std::string tcpOnce(const std::string& exe) { return sh(inPC(program(exe) + " tcp " + kGame)).text; }

  static inline std::string upError_;
};

TEST_F(E2ETest, FullModeTunnelsTheGameAndLeavesOtherProgramsDirect) {
  // What a crashed run would leave: a rule and a route of ours. The start removes them.
  sh(inPC("ip rule add pref 5189 lookup 5188"));
  sh(inPC("ip route add 203.0.113.0/24 dev lo table 5188"));
  connect();
  EXPECT_NE(udpUntil("game.exe", kRelay), "") << "the game's UDP never arrived from a relay";
  EXPECT_NE(tcpOnce("game.exe").find(kRelay), std::string::npos);
  // The browser-like program has no mode; chrome.exe is one of the game's files but blocked.
  for (const char* exe : {"browser.exe", "chrome.exe"}) {
    SCOPED_TRACE(exe);
    EXPECT_NE(udpUntil(exe, kDirect, 4), "");
    EXPECT_NE(tcpOnce(exe).find(kDirect), std::string::npos);
  }
  disconnect();
}

// A game whose UDP socket is dual-stack (IPv6 with IPV6_V6ONLY off) and sends to a v4-mapped
// address, as many game engines do: its datagrams leave as IPv4 from a socket that only the
// IPv6 table lists, and are tunnelled and answered through the relay all the same.
TEST_F(E2ETest, FullModeTunnelsTheDualStackSocketOfAGame) {
  connect();
  EXPECT_NE(udpUntil("game.exe", kRelay, 40, kGameMapped), "") << "the dual-stack socket's datagrams went direct";
  disconnect();
  EXPECT_NE(udpUntil("game.exe", kDirect, 4, kGameMapped), "");
}

TEST_F(E2ETest, StateReportsTheTunnelledProgramAndMovingCounters) {
  connect();
  ASSERT_NE(udpUntil("game.exe", kRelay), "");
  auto before = api("GET", "/api/state");
  ASSERT_NE(udpUntil("game.exe", kRelay, 8), "");
  auto after = api("GET", "/api/state");
  ASSERT_TRUE(after.is_object());
  EXPECT_EQ(after["connected"]["programs"], nlohmann::json::array({"game.exe"})) << after.dump();
  EXPECT_GT(counter(after, "tx"), counter(before, "tx"));
  EXPECT_GT(counter(after, "rx"), counter(before, "rx"));
  disconnect();
}

TEST_F(E2ETest, DisconnectReturnsTheGameToTheDirectPathAndRemovesEverything) {
  connect();
  ASSERT_NE(udpUntil("game.exe", kRelay), "");
  disconnect();
  EXPECT_NE(udpUntil("game.exe", kDirect, 4), "");
  EXPECT_NE(tcpOnce("game.exe").find(kDirect), std::string::npos);
  // No device, rule or route of the capture layer stays behind.
  EXPECT_EQ(sh(inPC("ip -o link show")).text.find("orvik"), std::string::npos);
  for (const char* fam : {"-4", "-6"}) {
    std::string rules = sh(inPC(std::string("ip ") + fam + " rule show")).text;
    EXPECT_EQ(rules.find("518"), std::string::npos) << rules;
    EXPECT_EQ(sh(inPC(std::string("ip ") + fam + " route show table 5188")).text, "");
  }
}

TEST_F(E2ETest, SmartModeTunnelsOnlyTheLearnedLoginServer) {
  connect();
  // login.exe resolves the login domain; its DNS answer is learned, and the login traffic then
  // goes through the tunnel while the same program's game traffic stays direct.
  EXPECT_NE(udpUntil("login.exe", kRelay, 40, kLogin), "") << "the login traffic never went through a relay";
  EXPECT_NE(udpUntil("login.exe", kDirect, 4), "");
  auto st = api("GET", "/api/state");
  EXPECT_GE(counter(st, "login_ips"), 1) << st.dump();
  disconnect();
}

TEST_F(E2ETest, SystemWideModeTunnelsEveryProgram) {
  auto on = api("POST", "/api/system", R"({"on":true})");
  ASSERT_EQ(on.value("system", false), true) << on.dump();
  connect();
  EXPECT_NE(udpUntil("browser.exe", kRelay), "") << "the browser-like program stayed direct";
  EXPECT_NE(tcpOnce("browser.exe").find(kRelay), std::string::npos);
  // The tunnel's own UDP to the relay is exempt, or nothing would arrive at all.
  EXPECT_NE(udpUntil("game.exe", kRelay, 8), "");
  disconnect();
  api("POST", "/api/system", R"({"on":false})");
  EXPECT_NE(udpUntil("browser.exe", kDirect, 4), "");
}

TEST_F(E2ETest, IPv6OfARoutedProgramIsDroppedOthersPass) {
  connect();
  ASSERT_NE(udpUntil("game.exe", kRelay), "");
  EXPECT_NE(udpUntil("browser.exe", "from=[2001:db8:50::2]:", 4, kGame6), "");
  EXPECT_EQ(udpUntil("game.exe", "from=", 4, kGame6), "") << "a routed program's IPv6 got through";
  disconnect();
  EXPECT_NE(udpUntil("game.exe", "from=[2001:db8:50::2]:", 4, kGame6), "");
}

// Polls `ready` every 2 s for up to `limit`; true once it holds. Real waits, no timing asserted.
template <typename F>
bool pollFor(std::chrono::seconds limit, F ready) {
  for (auto end = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(std::chrono::seconds(2))) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
  }
}

// The game's servers, measured on both paths: 203.0.113.7 answers ping, 203.0.113.8 drops it
// (as many game servers do), so its figures are null rather than invented. Fills `game` and
// `quiet` with their entries of the state's "routes".
void measureRoutes(nlohmann::json& game, nlohmann::json& quiet) {
  const std::string srv = "ip netns exec " + kPrefix + "-srv ";
  Out drop = sh(srv + "nft 'table ip olnoping { chain in { type filter hook input priority 0;"
                      " ip daddr 203.0.113.8 icmp type echo-request drop; }; }'");
  ASSERT_EQ(drop.rc, 0) << drop.text;
  struct Cleanup {
    std::string srv;
    ~Cleanup() { sh(srv + "nft delete table ip olnoping"); }
  } cleanup{srv};

  auto r = api("POST", "/api/connect");
  ASSERT_EQ(r.value("state", ""), "connected") << r.dump();
  // Two steady flows for about 20 s: the measuring runs every 5 s.
  std::thread flows([] {
    sh(inPC(program("game.exe") + " udp " + kGame + " 80 250 >/dev/null 2>&1 & " +
            inPC(program("game.exe") + " udp 203.0.113.8 7777 80 250 >/dev/null 2>&1; wait")));
  });
  nlohmann::json routes;
  auto entry = [&](const char* ip) -> nlohmann::json {
    for (const auto& e : routes)
      if (e.value("ip", "") == ip) return e;
    return nullptr;
  };
  const bool measured = pollFor(std::chrono::seconds(40), [&] {
    auto st = api("GET", "/api/state");
    routes = st.is_object() && st.contains("routes") ? st["routes"] : nlohmann::json();
    game = entry("203.0.113.7");
    quiet = entry("203.0.113.8");
    return game.is_object() && game["direct_ms"].is_number() && game["tunnel_ms"].is_number() && quiet.is_object() &&
           quiet["direct_loss"] == 100.0;
  });
  flows.join();
  ASSERT_TRUE(measured) << "routes: " << routes.dump();
  EXPECT_EQ(game["program"], "game.exe");
  EXPECT_EQ(quiet["direct_ms"], nullptr) << quiet.dump();
  EXPECT_EQ(quiet["tunnel_ms"], nullptr) << quiet.dump();
  std::printf("routes: %s\n", routes.dump().c_str());
  r = api("POST", "/api/disconnect");
  EXPECT_EQ(r.value("state", ""), "idle") << r.dump();
  EXPECT_FALSE(api("GET", "/api/state").contains("routes")) << "no figures once disconnected";
}

TEST_F(E2ETest, RouteComparisonShowsEachGameServerDirectAndThroughTheTunnel) {
  nlohmann::json game, quiet;
  measureRoutes(game, quiet);
}

// The relay in use goes silent while the game keeps playing. The tunnel only notices at the
// handshake give-up (keys 120 s old start a rekey that nobody answers for 90 s), so this takes
// about 3.5 minutes of real time; the scenario has "auto_switch" on.
TEST_F(E2ETest, AutoSwitchMovesTheGameToTheOtherRelayWhenTheConnectedOneIsCutOff) {
  connect();
  auto st = api("GET", "/api/state");
  ASSERT_TRUE(st.is_object() && st["connected"].is_object()) << st.dump();
  const std::string cut = st["connected"].value("link_id", "");
  ASSERT_TRUE(cut == "r1" || cut == "r2") << st.dump();
  const std::string other = cut == "r1" ? "r2" : "r1";
  auto relayFrom = [](const std::string& link) { return std::string("from=198.18.") + link.substr(1) + ".2:"; };

  // One steady game flow (one socket) for the whole test.
  const std::string flowLog = worldDir() + "/failover-game.log";
  const std::string pid = trimmed(sh(inPC(program("game.exe") + " udp " + kGame + " 0 250 >" + flowLog +
                                          " 2>&1 & echo $!")).text);
  const std::string cutNs = kPrefix + "-" + cut;
  struct Cleanup {
    std::string pid, ns;
    ~Cleanup() {
      if (!pid.empty()) sh("kill " + pid);
      sh("ip netns exec " + ns + " nft delete table inet olcut");
    }
  } cleanup{pid, cutNs};
  ASSERT_FALSE(pid.empty());
  auto flowSaw = [&](const std::string& want) {
    return sh("grep -F -q '" + want + "' " + flowLog).rc == 0;
  };
  ASSERT_TRUE(pollFor(std::chrono::seconds(20), [&] { return flowSaw(relayFrom(cut)); }))
      << "the game's flow never went through " << cut;

  Out drop = sh("ip netns exec " + cutNs +
                " nft 'table inet olcut { chain in { type filter hook input priority -10; udp dport 51820 drop; };"
                " chain out { type filter hook output priority -10; udp sport 51820 drop; }; }'");
  ASSERT_EQ(drop.rc, 0) << drop.text;

  nlohmann::json last;
  bool switched = pollFor(std::chrono::seconds(330), [&] {
    last = api("GET", "/api/state");
    return last.is_object() && last["connected"].is_object() && last["connected"].value("link_id", "") == other &&
           last.value("error", "") == "سرور قطع شد و خودکار به سرور دیگه وصل شدیم";
  });
  ASSERT_TRUE(switched) << "no switch to " << other << "; last state: " << last.dump();
  EXPECT_TRUE(pollFor(std::chrono::seconds(20), [&] { return flowSaw(relayFrom(other)); }))
      << "the game's flow did not resume through " << other << ":\n"
      << sh("tail -n 20 " + flowLog).text;
  disconnect();
}

// The highest sequence number that came back through `from` in a game flow's log, or -1.
long lastAnswered(const std::string& log, const std::string& from) {
  long best = -1;
  for (size_t at = 0; (at = log.find(from, at)) != std::string::npos; at++) {
    size_t seq = log.find(" seq=", at);
    if (seq == std::string::npos) break;
    best = std::max(best, std::atol(log.c_str() + seq + 5));
  }
  return best;
}

// The lowest sequence number above `seq` that came back through `from`, or -1.
long firstAnsweredAfter(const std::string& log, const std::string& from, long seq) {
  long best = -1;
  for (size_t at = 0; (at = log.find(from, at)) != std::string::npos; at++) {
    size_t p = log.find(" seq=", at);
    if (p == std::string::npos) break;
    long n = std::atol(log.c_str() + p + 5);
    if (n > seq && (best < 0 || n < best)) best = n;
  }
  return best;
}

// The PC moves to another network while the game plays: its link goes down (the address stays
// configured, as when a cable is pulled) and a second link with another address takes the
// default route. The tunnel's socket still sends from the old address, which the relay can no
// longer answer; the tunnel sees that the system now sends from the new one, re-opens its socket
// and handshakes from there, and the relay follows it to the new address.
TEST_F(E2ETest, AnAddressAndRouteChangeResumesTheFlowOnTheSameRelay) {
  connect();
  auto st = api("GET", "/api/state");
  ASSERT_TRUE(st.is_object() && st["connected"].is_object()) << st.dump();
  const std::string link = st["connected"].value("link_id", "");
  ASSERT_TRUE(link == "r1" || link == "r2") << st.dump();
  const std::string from = std::string("from=198.18.") + link.substr(1) + ".2:";

  const std::string flowLog = worldDir() + "/roam-game.log";
  const std::string pid = trimmed(sh(inPC(program("game.exe") + " udp " + kGame + " 0 250 >" + flowLog +
                                          " 2>&1 & echo $!")).text);
  const std::string isp = kPrefix + "-isp";
  struct Cleanup {
    std::string pid, isp;
    ~Cleanup() {
      if (!pid.empty()) sh("kill " + pid);
      sh("ip -n " + isp + " link del i-pc2");  // both ends of the second link
      sh(inPC("ip link set eth0 up"));
      sh(inPC("ip route replace default via 192.168.50.1"));
      sh(inPC("ip -6 route replace default via 2001:db8:50::1"));
    }
  } cleanup{pid, isp};
  ASSERT_FALSE(pid.empty());
  auto flow = [&] { return sh("cat " + flowLog).text; };
  ASSERT_TRUE(pollFor(std::chrono::seconds(20), [&] { return lastAnswered(flow(), from) >= 0; }))
      << "the game's flow never went through " << link;

  // The second network: 192.168.60.2 behind the same ISP.
  Out add = sh("ip -n " + isp + " link add i-pc2 type veth peer name eth1 netns " + kPrefix + "-pc && ip -n " + isp +
               " addr add 192.168.60.1/24 dev i-pc2 && ip -n " + isp + " link set i-pc2 up && " +
               inPC("ip addr add 192.168.60.2/24 dev eth1") + " && " + inPC("ip link set eth1 up") + " && " +
               inPC("sysctl -qw net.ipv6.conf.eth0.keep_addr_on_down=1"));
  ASSERT_EQ(add.rc, 0) << add.text;
  const long before = lastAnswered(flow(), from);
  const auto changed = std::chrono::steady_clock::now();
  Out move = sh(inPC("ip link set eth0 down") + " && " + inPC("ip route replace default via 192.168.60.1"));
  ASSERT_EQ(move.rc, 0) << move.text;

  // Datagrams 250 ms apart: the first one answered after the change (beyond one that may have
  // been on its way) tells when the flow came back.
  long after = -1;
  bool resumed = pollFor(std::chrono::seconds(30), [&] {
    after = lastAnswered(flow(), from);
    return after > before + 1;
  });
  ASSERT_TRUE(resumed) << "the game's flow did not resume through " << link << ":\n" << sh("tail -n 20 " + flowLog).text;
  auto waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - changed).count();
  const long firstBack = firstAnsweredAfter(flow(), from, before + 1);
  double gap = double(firstBack - before) * 0.25;
  RecordProperty("resumed_after_s", std::to_string(gap));
  std::printf("address change: the flow resumed %.2f s after the change (seen within %.1f s)\n", gap, waited);
  EXPECT_EQ(flow().find("from=198.18." + std::string(link == "r1" ? "2" : "1") + ".2:"), std::string::npos)
      << "the flow moved to the other relay";
  auto now = api("GET", "/api/state");
  EXPECT_EQ(now["connected"].value("link_id", ""), link) << now.dump();
  disconnect();
}

// The world with its distances (what the demo and the whole-path benchmark use): the tunnel's
// handshake and the game's flow hold across delayed links.
class E2EDelayedTest : public E2ETest {
 protected:
  static void SetUpTestSuite() { bringUp("1"); }
};

TEST_F(E2EDelayedTest, TheGameGoesThroughARelayAcrossTheDistances) {
  connect();
  EXPECT_NE(udpUntil("game.exe", kRelay), "") << "the game's UDP never arrived from a relay";
  EXPECT_NE(tcpOnce("game.exe").find(kRelay), std::string::npos);
  EXPECT_NE(udpUntil("browser.exe", kDirect, 4), "");
  disconnect();
  EXPECT_NE(udpUntil("game.exe", kDirect, 4), "");
}

// What the route card is for: across the congested direct route the game server is farther
// than through the near relay.
TEST_F(E2EDelayedTest, RouteComparisonShowsTheTunnelShorterThanTheCongestedDirectPath) {
  nlohmann::json game, quiet;
  measureRoutes(game, quiet);
  if (HasFatalFailure()) return;
  EXPECT_LT(game["tunnel_ms"].get<double>(), game["direct_ms"].get<double>()) << game.dump();
}

}  // namespace
