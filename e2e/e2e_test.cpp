// The whole client against real programs and servers: the network-namespace world of
// e2e/world.sh, the client in the "pc" namespace on the built-in Linux capture layer, a game
// program (game.exe), a browser-like program and a blocked one, all asking an echo server that
// answers with the address it saw.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
constexpr const char* kLoginIP = "203.0.113.8 443";
constexpr const char* kResolver6 = "2001:db8:113::53";  // the same dnsmasq, over IPv6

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
// The relays' one-way distances to the game server (world.sh's OLW_RELAY_SRV_MS); "" for its default.
std::string worldRelaySrv;
Out shAs(const std::string& prefix, const std::string& cmd) {
  std::string full = "OLW_DELAY=" + worldDelay + " OLW_PREFIX=" + prefix + " OLW_DIR=" + worldDirOf(prefix) + " " +
                     (worldRelaySrv.empty() ? "" : "OLW_RELAY_SRV_MS='" + worldRelaySrv + "' ") + cmd + " 2>&1";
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

  // The failover cases, by name: "drop" (the relay cut off on the ISP router), "kill" (its
  // server process killed); the weather that must not switch: "loss", "outage".
  void silenceSwitches(const std::vector<std::string>& which);
  void weatherStays(const std::vector<std::string>& which);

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

// Where the network's resolver is IPv6, the login domain's answer arrives in an IPv6 packet and
// is learned all the same. Another program asks, as the system's resolver service does on
// Windows (the login program's own IPv6 is dropped while it is routed).
TEST_F(E2ETest, SmartModeLearnsTheLoginServerFromAnIPv6Resolver) {
  connect();
  EXPECT_NE(udpUntil("login.exe", kDirect, 4, kLoginIP), "") << "tunnelled before its address was learned";
  Out ask = sh(inPC(program("browser.exe") + " dns " + kResolver6 + " login.game.test"));
  ASSERT_EQ(ask.rc, 0) << ask.text;
  EXPECT_NE(ask.text.find("a=203.0.113.8"), std::string::npos) << ask.text;
  EXPECT_NE(udpUntil("login.exe", kRelay, 40, kLoginIP), "") << "the answer over IPv6 was never learned";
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

// Polls `ready` every `every` for up to `limit`; true once it holds. Real waits: the limits
// only keep a broken run from hanging, no timing is asserted.
template <typename F>
bool pollFor(std::chrono::milliseconds limit, F ready, std::chrono::milliseconds every = std::chrono::milliseconds(250)) {
  for (auto end = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(every)) {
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

constexpr const char* kSwitched = "سرور قطع شد و خودکار به سرور دیگه وصل شدیم";
constexpr int kFlowMs = 100;  // one game datagram every 100 ms

std::string relayFrom(const std::string& link) { return "from=198.18." + link.substr(1) + ".2:"; }
std::string relayAddr(const std::string& link) { return "198.18." + link.substr(1) + ".2"; }

// One steady game flow (one socket) for a whole test; each answer is a line of its log with the
// datagram's sequence number, so the log tells when answers stopped and from where they resumed.
class gameFlow {
 public:
  explicit gameFlow(const std::string& name) : log_(worldDir() + "/" + name + ".log") {
    pid_ = trimmed(sh(inPC(program("game.exe") + " udp " + kGame + " 0 " + std::to_string(kFlowMs) + " >" + log_ +
                           " 2>&1 & echo $!"))
                       .text);
  }
  ~gameFlow() {
    if (!pid_.empty()) sh("kill " + pid_);
  }
  bool running() const { return !pid_.empty(); }
  // The sequence number of the last answer, -1 before the first.
  long lastSeq() const {
    long last = -1;
    for (const auto& answer : answers()) last = answer.second;
    return last;
  }
  // The first answer after `seq` that came from `from`; -1 when there is none yet.
  long firstFrom(const std::string& from, long after) const {
    for (const auto& [f, seq] : answers())
      if (seq > after && f.rfind(from, 0) == 0) return seq;
    return -1;
  }
  // Whether an answer after `seq` came from anywhere but `from`.
  bool otherThan(const std::string& from, long after) const {
    for (const auto& [f, seq] : answers())
      if (seq > after && f.rfind(from, 0) != 0) return true;
    return false;
  }
  std::string tail() const { return sh("tail -n 20 " + log_).text; }
  // The round trips of the answers that came from `from`, in ms, oldest first.
  std::vector<double> rtts(const std::string& from) const {
    std::vector<double> out;
    std::string text = sh("grep -F '" + from + "' " + log_).text;
    for (size_t at = 0; (at = text.find("rtt_ms=", at)) != std::string::npos; at += 7)
      out.push_back(std::atof(text.c_str() + at + 7));
    return out;
  }

 private:
  std::vector<std::pair<std::string, long>> answers() const {
    std::vector<std::pair<std::string, long>> out;
    std::string text = sh("cat " + log_).text;
    for (size_t at = 0; at < text.size();) {
      size_t eol = text.find('\n', at);
      if (eol == std::string::npos) break;  // a line still being written
      std::string line = text.substr(at, eol - at);
      at = eol + 1;
      size_t sp = line.find(" seq=");
      if (line.rfind("from=", 0) != 0 || sp == std::string::npos) continue;
      out.emplace_back(line.substr(0, sp), std::atol(line.c_str() + sp + 5));
    }
    return out;
  }

  std::string log_;
  std::string pid_;
};

// nftables rules on the ISP router for the UDP between the PC and one relay's port 51820.
std::string ispRules(const std::string& table, const std::string& relay, const std::string& verdict) {
  return "ip netns exec " + kPrefix + "-isp nft 'table inet " + table +
         " { chain relay { type filter hook forward priority -10; ip daddr " + relay + " udp dport 51820 " + verdict +
         "; ip saddr " + relay + " udp sport 51820 " + verdict + "; }; }'";
}
std::string ispDelete(const std::string& table) {
  return "ip netns exec " + kPrefix + "-isp nft delete table inet " + table + " 2>/dev/null";
}

// The connected relay's link ("r1" or "r2"), "" when not connected.
std::string connectedLink(const nlohmann::json& st) {
  if (!st.is_object() || st.value("state", "") != "connected" || !st["connected"].is_object()) return "";
  return st["connected"].value("link_id", "");
}

// Game datagrams that reached the game server from the PC's own address, counted on the server
// by nftables from the moment the count starts.
class directCount {
 public:
  directCount() {
    Out o = sh(srv_ + "nft 'table ip olleak { chain in { type filter hook input priority -10;"
                      " ip saddr 192.168.50.2 udp dport 7777 counter; }; }'");
    ok_ = o.rc == 0;
  }
  ~directCount() { sh(srv_ + "nft delete table ip olleak"); }
  bool ok() const { return ok_; }
  long packets() const {
    std::string t = sh(srv_ + "nft list table ip olleak").text;
    size_t at = t.find("packets ");
    return at == std::string::npos ? -1 : std::atol(t.c_str() + at + 8);
  }
  void reset() const { sh(srv_ + "nft reset counters table ip olleak >/dev/null"); }

 private:
  std::string srv_ = "ip netns exec " + kPrefix + "-srv ";
  bool ok_ = false;
};

// The relay in use goes silent while the game keeps playing; the scenario has "auto_switch" on.
// The time from the cut to the flow's first answer through the other relay is printed (and kept
// as a test property): docs/FAILOVER.md holds the figures.
void E2ETest::silenceSwitches(const std::vector<std::string>& which) {
  struct {
    const char* key;
    const char* name;
    std::function<std::string(const std::string& link)> cut, restore;
  } cuts[] = {
      {"drop", "dropped on the ISP router",
       [](const std::string& link) { return ispRules("olcut", relayAddr(link), "drop"); },
       [](const std::string&) { return ispDelete("olcut"); }},
      {"kill", "the relay's server killed", [](const std::string& link) { return world() + " relay-kill " + link; },
       [](const std::string& link) { return world() + " relay-start " + link; }},
  };
  for (const auto& c : cuts) {
    if (std::find(which.begin(), which.end(), c.key) == which.end()) continue;
    SCOPED_TRACE(c.name);
    connect();
    const std::string cut = connectedLink(api("GET", "/api/state"));
    ASSERT_TRUE(cut == "r1" || cut == "r2");
    const std::string other = cut == "r1" ? "r2" : "r1";
    gameFlow flow(std::string("failover-") + c.key);
    ASSERT_TRUE(flow.running());
    ASSERT_TRUE(pollFor(std::chrono::seconds(20), [&] { return flow.firstFrom(relayFrom(cut), -1) >= 0; }))
        << "the game's flow never went through " << cut << ":\n" << flow.tail();
    struct restore {
      std::string cmd;
      ~restore() { sh(cmd); }
    } undo{c.restore(cut)};
    const long before = flow.lastSeq();
    directCount leaked;  // the kill switch holds the game's datagrams while the link is down
    ASSERT_TRUE(leaked.ok());
    leaked.reset();
    Out o = sh(c.cut(cut));
    ASSERT_EQ(o.rc, 0) << o.text;

    nlohmann::json last;
    ASSERT_TRUE(pollFor(std::chrono::seconds(60), [&] {
      last = api("GET", "/api/state");
      return connectedLink(last) == other && last.value("notice", "") == kSwitched && last.value("error", "x") == "";
    })) << "no switch to " << other << "; last state: " << last.dump();
    long resumed = -1;
    ASSERT_TRUE(pollFor(std::chrono::seconds(20), [&] { return (resumed = flow.firstFrom(relayFrom(other), before)) >= 0; }))
        << "the game's flow did not resume through " << other << ":\n" << flow.tail();
    const long ms = (resumed - before) * kFlowMs;
    std::printf("failover, relay %s: the game's flow answered through the other relay %ld ms after the cut\n", c.name, ms);
    RecordProperty(std::string("failover_ms_") + c.key + (worldDelay[0] == '1' ? "_delayed" : ""), std::to_string(ms));
    EXPECT_EQ(leaked.packets(), 0) << "game datagrams went direct during the switch";
    EXPECT_GE(api("GET", "/api/state")["connected"].value("programs", nlohmann::json::array()).size(), 1u);
    disconnect();
  }
}

void E2ETest::weatherStays(const std::vector<std::string>& which) {
  // CI keeps the loss short; ORVIK_E2E_LOSS_SECONDS=60 gives the full figure.
  const char* env = std::getenv("ORVIK_E2E_LOSS_SECONDS");
  const int lossSeconds = env && std::atoi(env) > 0 ? std::atoi(env) : 15;
  struct {
    std::string key, name;
    std::string table, verdict;
    int seconds;
  } weather[] = {
      {"loss", "30 % random loss each way for " + std::to_string(lossSeconds) + " s", "olloss", "numgen random mod 100 < 30 drop",
       lossSeconds},
      {"outage", "a 3 s total outage", "olcut", "drop", 3},
  };
  for (const auto& w : weather) {
    if (std::find(which.begin(), which.end(), w.key) == which.end()) continue;
    SCOPED_TRACE(w.name);
    // Loss with the other relay held beside: no flow moves. An outage of the relay's path while
    // another relay answers moves the game to that one (outageMovesToTheHeldRelay); with a region
    // picked by hand the relay held beside only stands by for the relay's loss, and the
    // connection waits the outage out on its relay.
    const bool handPicked = w.key == "outage";
    if (handPicked) api("POST", "/api/region", R"({"link_id":"r1"})");
    struct unpick {
      bool on;
      ~unpick() {
        if (on) api("POST", "/api/region", R"({"link_id":""})");
      }
    } unpicked{handPicked};
    connect();
    const std::string link = connectedLink(api("GET", "/api/state"));
    ASSERT_FALSE(link.empty());
    gameFlow flow("weather-" + w.key);
    ASSERT_TRUE(pollFor(std::chrono::seconds(20), [&] { return flow.firstFrom(relayFrom(link), -1) >= 0; }))
        << flow.tail();
    struct restore {
      std::string cmd;
      ~restore() { sh(cmd); }
    } undo{ispDelete(w.table)};
    Out o = sh(ispRules(w.table, relayAddr(link), w.verdict));
    ASSERT_EQ(o.rc, 0) << o.text;
    // Throughout, the connection stays on its relay with no message.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(w.seconds);
    while (std::chrono::steady_clock::now() < end) {
      auto st = api("GET", "/api/state");
      ASSERT_EQ(connectedLink(st), link) << st.dump();
      ASSERT_EQ(st.value("error", ""), "") << st.dump();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const long cleared = flow.lastSeq();
    sh(ispDelete(w.table));
    EXPECT_TRUE(pollFor(std::chrono::seconds(10), [&] { return flow.firstFrom(relayFrom(link), cleared) >= 0; }))
        << "the flow did not continue through " << link << ":\n" << flow.tail();
    auto st = api("GET", "/api/state");
    EXPECT_EQ(connectedLink(st), link) << st.dump();
    EXPECT_EQ(st.value("error", ""), "") << st.dump();
    EXPECT_FALSE(flow.otherThan(relayFrom(link), -1)) << "an answer came another way:\n" << flow.tail();
    disconnect();
  }
}

// A 3 s outage of the connected relay's path while the relay held beside it answers: the game's
// flow is answered through that one within 3 s of the outage's start, and stays there.
void outageMovesToTheHeldRelay() {
  auto st = api("POST", "/api/connect");
  ASSERT_EQ(st.value("state", ""), "connected") << st.dump();
  const std::string link = connectedLink(api("GET", "/api/state"));
  ASSERT_FALSE(link.empty());
  const std::string other = link == "r1" ? "r2" : "r1";
  gameFlow flow("outage-held");
  ASSERT_TRUE(pollFor(std::chrono::seconds(20), [&] { return flow.firstFrom(relayFrom(link), -1) >= 0; })) << flow.tail();
  struct restore {
    ~restore() { sh(ispDelete("olheld")); }
  } undo;
  const long before = flow.lastSeq();
  Out o = sh(ispRules("olheld", relayAddr(link), "drop"));
  ASSERT_EQ(o.rc, 0) << o.text;
  long resumed = -1;
  ASSERT_TRUE(pollFor(std::chrono::seconds(10), [&] { return (resumed = flow.firstFrom(relayFrom(other), before)) >= 0; }))
      << "the flow did not move to " << other << ":\n" << flow.tail();
  const long ms = (resumed - before) * kFlowMs;
  std::printf("outage of %s's path: the game's flow answered through the held relay %ld ms after it began\n",
              link.c_str(), ms);
  ::testing::Test::RecordProperty("held_outage_ms" + std::string(worldDelay[0] == '1' ? "_delayed" : ""), std::to_string(ms));
  EXPECT_LE(ms, 3000);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  sh(ispDelete("olheld"));
  const long cleared = flow.lastSeq();
  EXPECT_TRUE(pollFor(std::chrono::seconds(5), [&] { return flow.firstFrom(relayFrom(other), cleared) >= 0; }))
      << flow.tail();
  EXPECT_FALSE(flow.otherThan(relayFrom(other), resumed)) << "the flow went back:\n" << flow.tail();
  EXPECT_EQ(connectedLink(api("GET", "/api/state")), other);
  st = api("POST", "/api/disconnect");
  EXPECT_EQ(st.value("state", ""), "idle") << st.dump();
}

TEST_F(E2ETest, AnOutageOfTheRelaysPathMovesTheGameToTheRelayHeldBeside) { outageMovesToTheHeldRelay(); }

// Whether the state's routes name `link` among a game server's paths (a session held for it).
bool holdsPath(const nlohmann::json& st, const std::string& link) {
  if (!st.is_object() || !st.contains("routes") || !st["routes"].is_array()) return false;
  for (const nlohmann::json& e : st["routes"]) {
    for (const nlohmann::json& p : e.value("paths", nlohmann::json::array()))
      if (p.value("link_id", "") == link) return true;
  }
  return false;
}

// The player picks the relay held beside the connection: it takes the connection at once and
// every flow, and the relay it replaced is held again as its stand-by, carrying nothing. When the
// picked relay's server dies and the tunnel declares it lost, the game's flow moves at once to
// the stand-by session, without a probe or a new handshake.
TEST_F(E2ETest, AHandPickedRelayThatDiesHandsTheGameToItsStandBySession) {
  struct unpick {
    ~unpick() { api("POST", "/api/region", R"({"link_id":""})"); }
  } unpicked;
  connect();
  const std::string first = connectedLink(api("GET", "/api/state"));
  ASSERT_TRUE(first == "r1" || first == "r2");
  const std::string picked = first == "r1" ? "r2" : "r1";
  gameFlow flow("standby-kill");
  ASSERT_TRUE(flow.running());
  ASSERT_TRUE(pollFor(std::chrono::seconds(20), [&] { return flow.firstFrom(relayFrom(first), -1) >= 0; })) << flow.tail();
  nlohmann::json st;
  ASSERT_TRUE(pollFor(std::chrono::seconds(20), [&] { return holdsPath(st = api("GET", "/api/state"), picked); }))
      << "no session held beside " << first << ": " << st.dump();

  api("POST", "/api/region", R"({"link_id":")" + picked + R"("})");
  ASSERT_TRUE(pollFor(std::chrono::seconds(10), [&] {
    st = api("GET", "/api/state");
    return connectedLink(st) == picked && holdsPath(st, first);
  })) << "no stand-by held again after the switch to " << picked << ": " << st.dump();
  const long switched = flow.lastSeq();
  long via = -1;
  ASSERT_TRUE(pollFor(std::chrono::seconds(10), [&] { return (via = flow.firstFrom(relayFrom(picked), switched)) >= 0; }))
      << flow.tail();
  std::this_thread::sleep_for(std::chrono::seconds(6));  // one round of the path choice
  st = api("GET", "/api/state");
  for (const nlohmann::json& e : st["routes"]) EXPECT_EQ(e.value("path", ""), picked) << e.dump();
  EXPECT_FALSE(flow.otherThan(relayFrom(picked), via)) << "the stand-by carried the game:\n" << flow.tail();

  struct restore {
    std::string cmd;
    ~restore() { sh(cmd); }
  } undo{world() + " relay-start " + picked};
  const long before = flow.lastSeq();
  directCount leaked;
  ASSERT_TRUE(leaked.ok());
  leaked.reset();
  const auto cutAt = std::chrono::steady_clock::now();
  Out o = sh(world() + " relay-kill " + picked);
  ASSERT_EQ(o.rc, 0) << o.text;
  ASSERT_TRUE(pollFor(std::chrono::seconds(30), [&] { return connectedLink(st = api("GET", "/api/state")) == first; }))
      << "no hand-over to " << first << "; last state: " << st.dump();
  const long switchedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cutAt).count();
  long resumed = -1;
  ASSERT_TRUE(pollFor(std::chrono::seconds(20), [&] { return (resumed = flow.firstFrom(relayFrom(first), before)) >= 0; }))
      << "the game's flow did not resume through " << first << ":\n" << flow.tail();
  const long ms = (resumed - before) * kFlowMs;
  std::printf("hand-picked relay killed: the report showed the stand-by connected %ld ms after the cut, the game's flow "
              "answered through it %ld ms after the cut\n",
              switchedMs, ms);
  RecordProperty("standby_switch_ms_kill", std::to_string(switchedMs));
  RecordProperty("standby_answer_ms_kill", std::to_string(ms));
  st = api("GET", "/api/state");
  EXPECT_EQ(st.value("notice", ""), kSwitched) << st.dump();
  EXPECT_EQ(st.value("error", "x"), "") << st.dump();
  EXPECT_EQ(leaked.packets(), 0) << "game datagrams went direct during the hand-over";
  disconnect();
}

TEST_F(E2ETest, AutoSwitchMovesTheRunningGameFlowToTheOtherRelayWhenItsRelayGoesSilent) {
  silenceSwitches({"drop", "kill"});
}

// Loss and a short outage are the weather of a game's path, not a dead relay: the connection
// stays on its relay, and the running flow continues through it once the path clears.
TEST_F(E2ETest, LossAndAShortOutageDoNotSwitchRelays) { weatherStays({"loss", "outage"}); }

// The kill switch: both relays go silent while the game plays. Held (the default), not one game
// datagram reaches the game server from the PC's own address while the link is lost, and the
// report says the link is down; let go ("hold_when_down" off), the flow is answered directly;
// once a relay answers again the flow goes through it again.
TEST_F(E2ETest, KillSwitchHoldsTheGameDuringAnOutageOrLetsItGoDirect) {
  auto st = api("GET", "/api/state");
  ASSERT_EQ(st.value("hold_when_down", false), true) << "held is the default: " << st.dump();
  connect();
  const std::string link = connectedLink(api("GET", "/api/state"));
  ASSERT_FALSE(link.empty());
  gameFlow flow("kill-switch");
  ASSERT_TRUE(pollFor(std::chrono::seconds(20), [&] { return flow.firstFrom(relayFrom(link), -1) >= 0; }))
      << flow.tail();
  directCount leaked;
  ASSERT_TRUE(leaked.ok());
  leaked.reset();
  struct restore {
    ~restore() {
      sh(ispDelete("olcut1"));
      sh(ispDelete("olcut2"));
      api("POST", "/api/hold", R"({"on":true})");
    }
  } undo;
  for (const char* r : {"1", "2"}) {
    Out o = sh(ispRules(std::string("olcut") + r, std::string("198.18.") + r + ".2", "drop"));
    ASSERT_EQ(o.rc, 0) << o.text;
  }
  // The loss is noticed within seconds; the link then stays down for as long as no relay answers.
  nlohmann::json last;
  ASSERT_TRUE(pollFor(std::chrono::seconds(30), [&] {
    last = api("GET", "/api/state");
    return last.is_object() && last["connected"].is_object() && last["connected"].value("up", true) == false;
  })) << "the link never read down: " << last.dump();
  std::this_thread::sleep_for(std::chrono::seconds(5));  // 50 more datagrams of the game, held
  EXPECT_EQ(leaked.packets(), 0) << "game datagrams went direct while held";
  EXPECT_FALSE(flow.otherThan(relayFrom(link), -1)) << flow.tail();

  // Let go: the same flow is answered on the direct path.
  const long before = flow.lastSeq();
  auto off = api("POST", "/api/hold", R"({"on":false})");
  EXPECT_EQ(off.value("hold_when_down", true), false) << off.dump();
  EXPECT_TRUE(pollFor(std::chrono::seconds(10), [&] { return flow.firstFrom(kDirect, before) >= 0; }))
      << "the flow was not let go direct:\n" << flow.tail();
  EXPECT_GT(leaked.packets(), 0);

  // The relays answer again: the flow goes through a relay again.
  sh(ispDelete("olcut1"));
  sh(ispDelete("olcut2"));
  const long direct = flow.lastSeq();
  EXPECT_TRUE(pollFor(std::chrono::seconds(45), [&] { return flow.firstFrom(kRelay, direct) >= 0; }))
      << "the flow did not return to a relay:\n" << flow.tail();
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

TEST_F(E2EDelayedTest, AutoSwitchAcrossTheDistances) { silenceSwitches({"drop"}); }

TEST_F(E2EDelayedTest, AShortOutageAcrossTheDistancesDoesNotSwitch) { weatherStays({"outage"}); }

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

// The world where the relay nearest the PC is the slower one for the game: r1 15 ms from the PC
// and 60 ms from the game server (round trips), r2 25 and 10. The client connects to r1 (its
// handshake answers first), holds r2 beside it, and the game's flows take r2 once both are
// measured.
class E2EFarRelayTest : public E2ETest {
 protected:
  static void SetUpTestSuite() {
    worldRelaySrv = "30 5";
    bringUp("1");
  }
  static void TearDownTestSuite() {
    E2ETest::TearDownTestSuite();
    worldRelaySrv.clear();
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST_F(E2EFarRelayTest, TheGamesFlowsTakeTheRelayNearerTheGameServer) {
  connect();
  auto st = api("GET", "/api/state");
  ASSERT_EQ(connectedLink(st), "r1") << "the nearest relay's handshake should answer first: " << st.dump();
  const auto connected = std::chrono::steady_clock::now();
  gameFlow first("far-first");
  ASSERT_TRUE(first.running());
  nlohmann::json game;
  ASSERT_TRUE(pollFor(std::chrono::seconds(60), [&] {
    st = api("GET", "/api/state");
    game = nullptr;
    if (st.is_object() && st["routes"].is_array())
      for (const auto& e : st["routes"])
        if (e.value("ip", "") == "203.0.113.7") game = e;
    return game.is_object() && game.value("path", "") == "r2";
  }, std::chrono::milliseconds(500))) << "the game server's flows never took r2: " << st.dump();
  const double chosenAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - connected).count();
  ASSERT_EQ(game["paths"].size(), 2u) << game.dump();
  EXPECT_EQ(connectedLink(st), "r1") << "the connection itself stays on r1";
  // A new flow starts on r2; the running one moved there too if it was young enough.
  gameFlow next("far-next");
  ASSERT_TRUE(pollFor(std::chrono::seconds(20), [&] { return next.rtts(relayFrom("r2")).size() >= 40; }))
      << next.tail();
  EXPECT_TRUE(next.rtts(relayFrom("r1")).empty()) << "the new flow went through r1:\n" << next.tail();
  const bool firstMoved = !first.rtts(relayFrom("r2")).empty();
  double viaR1 = -1, viaR2 = -1;
  st = api("GET", "/api/state");
  for (const auto& e : st["routes"]) {
    if (e.value("ip", "") != "203.0.113.7") continue;
    for (const auto& p : e["paths"]) {
      if (!p["rtt_ms"].is_number()) continue;
      (p.value("link_id", "") == "r1" ? viaR1 : viaR2) = p["rtt_ms"].get<double>();
    }
  }
  const double game2 = median(next.rtts(relayFrom("r2")));
  std::printf("far relay: path r2 chosen %.1f s after connecting; the game's round trip %.1f ms through r2, whose "
              "own is %.0f ms (r1's %.0f ms); the running flow %s\n",
              chosenAfter, game2, viaR2, viaR1, firstMoved ? "moved to r2" : "stayed on r1");
  RecordProperty("far_relay_game_ms", std::to_string(game2));
  RecordProperty("far_relay_r2_ms", std::to_string(viaR2));
  RecordProperty("far_relay_r1_ms", std::to_string(viaR1));
  RecordProperty("far_relay_chosen_s", std::to_string(chosenAfter));
  EXPECT_LT(chosenAfter, 60);
  ASSERT_GT(viaR2, 0);
  EXPECT_LE(game2, viaR2 * 1.15) << "the game's round trip is not within 15 % of r2's";
  EXPECT_LT(viaR2, viaR1);
  disconnect();
}

}  // namespace
