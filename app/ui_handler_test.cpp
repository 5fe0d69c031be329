#include "app/ui_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/core.h"
#include "app/testing/core_access.h"
#include "layout/scoped_env.h"
#include "app/settings.h"
#include "app/panel_address.h"
#include "base/errors.h"
#include "route/router.h"
#include "sys/http_server.h"
#include "tools/panel-sim/panel_sim.h"
#include "wg/testing/responder.h"

namespace orvik::embedded {
std::span<const uint8_t> ui_index_html();
std::vector<std::pair<std::string_view, std::span<const uint8_t>>> ui_modules();
}

namespace orvik::app {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using nlohmann::json;
using panelsim::Fault;
using panelsim::PanelSim;

const char* kToken = "0123456789abcdef0123456789abcdef";

// One user with a plan, one game whose name needs escaping, a server the panel reports off (so a
// probe run ends at once), and no system-wide switch.
const char* kScenario = R"({
  "users": [{"key": "K1", "phone": "09120000001", "name": "Sara", "plan": "gold"},
            {"key": "K2", "phone": "09120000002", "name": "Reza"}],
  "otp": {"test_mode": true, "code": "12345", "free_plan_for_new": true},
  "plans": [{"id": "gold", "name": "Gold", "days": 30, "monthly_gb": 50, "price_toman": 150000}],
  "regions": [{"link_id": "de1", "exit": "Frankfurt", "region": "DE", "online": false,
               "tunnel": {"private_key": "p", "public_key": "q", "endpoint": "127.0.0.1:9"}}],
  "remote_config": {"games": [{"id": "cs2", "name": "CS <2> & co", "exe": ["cs2.exe"], "free": true},
                              {"id": "dota", "name": "Dota 2", "exe": ["dota2.exe"], "free": true}],
                    "flags": {"system_wide": false}},
  "payments": {"authority_prefix": "A", "paid_after": 5}
})";

struct Reply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;

  std::string header(std::string_view name) const {
    std::string want = "\r\n" + toLowerCopy(name) + ":";
    std::string lower = toLowerCopy(head);
    size_t p = lower.find(want);
    if (p == std::string::npos) return "";
    size_t start = p + want.size();
    size_t end = head.find("\r\n", start);
    std::string v = head.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
  json js() const { return json::parse(body, nullptr, false); }

  static std::string toLowerCopy(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
};

// One request over a fresh loopback connection; reads until the server closes it.
Reply roundTrip(uint16_t port, const std::string& request) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(s, asio::buffer(request));
  std::string raw;
  boost::system::error_code ec;
  char buf[8192];
  for (;;) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    raw.append(buf, n);
  }
  Reply r;
  size_t split = raw.find("\r\n\r\n");
  if (split == std::string::npos) return r;
  r.head = raw.substr(0, split);
  r.body = raw.substr(split + 4);
  if (r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
  return r;
}

// The LOCALAPPDATA of a test, the panel simulator, a Core signed out against it, and the UI
// handler on a free loopback port.
class UiHandlerTest : public ::testing::Test {
 protected:
  UiHandlerTest()
      : root_(fs::temp_directory_path() /
              ("orvik-ui-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))),
        env_("LOCALAPPDATA", root_.string()) {}

  void SetUp() override {
    auto sim = PanelSim::FromJSON(kScenario);
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
    ASSERT_TRUE(sim_->Start());
    Settings s;
    s.Panel = sim_->baseURL();
    core_ = std::make_unique<Core>(std::move(s), "");
    UiHooks hooks;
    hooks.exit = [this](int code) { onExit(code); };
    core_->policyComputed = [this] {
      std::function<void()> f;
      {
        std::lock_guard lk(hookMu_);
        f = policyComputed_;
      }
      if (f) f();
    };
    server_ = std::make_unique<sys::HttpServer>(uiServerOptions(kToken));
    uiHandler(*server_, *core_, kToken, hooks);
    auto port = server_->Start("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().text();
    port_ = *port;
    host_ = "127.0.0.1:" + std::to_string(port_);
  }

  void TearDown() override {
    if (server_) server_->Stop();
    if (sim_) sim_->Stop();
    server_.reset();
    core_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  virtual void onExit(int code) {
    std::lock_guard lk(hookMu_);
    exitCodes_.push_back(code);
  }

  Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                std::optional<std::string> token = std::string(kToken), std::optional<std::string> host = std::nullopt) {
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    std::string h = host.value_or(host_);
    if (!h.empty()) req += "Host: " + h + "\r\n";
    if (token) req += "X-OL: " + *token + "\r\n";
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
    return roundTrip(port_, req);
  }
  Reply post(const std::string& path, const std::string& body = "{}") { return request("POST", path, body); }
  json state() { return request("GET", "/api/state").js(); }

  void signIn(const std::string& key = "K1") {
    Reply r = post("/api/login", json{{"key", key}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }

  Settings stored() { return loadSettings(); }
  Settings live() {
    return core_->settings();
  }

  size_t panelCalls(const std::string& path) {
    size_t n = 0;
    for (const auto& r : sim_->requests()) n += r.path == path;
    return n;
  }

  fs::path root_;
  layout::ScopedEnv env_;
  std::unique_ptr<PanelSim> sim_;
  std::unique_ptr<Core> core_;
  std::unique_ptr<sys::HttpServer> server_;
  uint16_t port_ = 0;
  std::string host_;

  std::mutex hookMu_;  // guards exitCodes_ and policyComputed_
  std::function<void()> policyComputed_;
  std::vector<int> exitCodes_;
};

TEST_F(UiHandlerTest, PageTokenOverItsWholeLength) {
  std::string t = kToken;
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/", 403},
      {"/?t=", 403},
      {"/?t=wrong", 403},
      {"/?t=" + t.substr(0, t.size() - 1), 403},              // a prefix
      {"/?t=" + t + "0", 403},                                // longer
      {"/?t=" + t.substr(0, t.size() - 1) + "0", 403},        // one character off
      {"/?T=" + t, 403},                                      // the name is exact
      {"/?t=x&t=" + t, 403},                                  // only the first "t" counts
      {"/?t=" + t + "&t=x", 200},
      {"/?a=1&t=" + t, 200},
      {"/?t=" + t.substr(0, 4) + "%34" + t.substr(5), 200},  // the value is compared decoded
  };
  for (const auto& c : cases) {
    Reply r = request("GET", c.target, "", std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n") << c.target;
    }
  }
  // Nothing beneath the page's path, token or not.
  EXPECT_EQ(request("GET", "/index.html?t=" + t).status, 404);
  EXPECT_EQ(request("GET", "/index.html").status, 404);
}

TEST_F(UiHandlerTest, PageHeadersAndBody) {
  Reply r = request("GET", std::string("/?t=") + kToken, "", std::nullopt);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  const std::string csp = r.header("Content-Security-Policy");
  EXPECT_EQ(csp,
            "default-src 'self'; script-src 'self'; style-src 'unsafe-inline' https://fonts.googleapis.com; "
            "font-src https://fonts.gstatic.com; img-src 'self' data:; connect-src 'self'");
  auto html = embedded::ui_index_html();
  EXPECT_EQ(r.body, std::string(html.begin(), html.end()));
  EXPECT_NE(r.body.find("<html"), std::string::npos);
}

TEST_F(UiHandlerTest, PageModulesServedWithoutTokenAsScript) {
  auto modules = embedded::ui_modules();
  ASSERT_FALSE(modules.empty());
  bool hasMain = false;
  for (const auto& [name, bytes] : modules) {
    hasMain |= name == "main.mjs";
    Reply r = request("GET", "/ui/" + std::string(name), "", std::nullopt);
    ASSERT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.header("Content-Type"), "text/javascript; charset=utf-8") << name;
    EXPECT_EQ(r.body, std::string(bytes.begin(), bytes.end())) << name;
  }
  EXPECT_TRUE(hasMain);
  EXPECT_NE(std::string_view(reinterpret_cast<const char*>(embedded::ui_index_html().data()),
                             embedded::ui_index_html().size())
                .find(R"(<script type="module" src="/ui/main.mjs">)"),
            std::string_view::npos);
  EXPECT_EQ(request("GET", "/ui/none.mjs", "", std::nullopt).status, 404);
  EXPECT_EQ(request("GET", "/ui/", "", std::nullopt).status, 404);
  EXPECT_EQ(request("GET", "/ui/main.mjs", "", std::nullopt, "evil.example:" + std::to_string(port_)).status, 403);
}

TEST_F(UiHandlerTest, ApiTokenRefusedAndNothingDone) {
  std::string t = kToken;
  std::optional<std::string> tokens[] = {
      std::nullopt,                          // no X-OL
      std::string(),                         // empty
      t.substr(0, t.size() - 1) + "0",       // one character off
      t.substr(1),                           // shorter
      t + "f",                               // longer
      std::string("0123456789ABCDEF0123456789ABCDEF"),  // another letter case
  };
  for (const auto& tok : tokens) {
    std::string what = tok ? "X-OL: '" + *tok + "'" : "no X-OL";
    for (auto [method, path, body] : {std::tuple{"POST", "/api/autoconnect", R"({"on": true})"},
                                      std::tuple{"POST", "/api/login", R"({"key": "K1"})"},
                                      std::tuple{"POST", "/api/quit", "{}"},
                                      std::tuple{"POST", "/api/openbrowser", R"({"url": "https://x.example/"})"},
                                      std::tuple{"GET", "/api/state", ""}}) {
      Reply r = request(method, path, body, tok);
      EXPECT_EQ(r.status, 403) << what << " " << path;
      EXPECT_EQ(r.body, "forbidden\n") << what << " " << path;
    }
  }
  EXPECT_FALSE(live().AutoConnect);
  EXPECT_TRUE(live().Key.empty());
  EXPECT_FALSE(fs::exists(root_ / "OrvikLane" / "settings.json"));
  EXPECT_EQ(panelCalls("/api/app/config"), 0u);
  std::lock_guard lk(hookMu_);
  EXPECT_TRUE(exitCodes_.empty());
}

// Any local account can connect: without the token a request is answered from its headers and
// its connection closed, its announced body never waited for.
TEST_F(UiHandlerTest, WithoutTheTokenAnsweredAtOnceAndClosed) {
  for (const char* token : {"", "X-OL: 0123456789abcdef0123456789abcdee\r\n"}) {
    Reply r = roundTrip(port_, "POST /api/login HTTP/1.1\r\nHost: " + host_ + "\r\n" + token +
                                   "Content-Length: 1048576\r\n\r\n");
    EXPECT_EQ(r.status, 403) << token;
    EXPECT_EQ(r.body, "forbidden\n");
    EXPECT_EQ(r.header("Connection"), "close");
  }
  EXPECT_EQ(panelCalls("/api/app/config"), 0u);
}

TEST_F(UiHandlerTest, UnknownMethodOrPathAnsweredWithoutTokenCheck) {
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"POST", "/api/state", 405},
      {"GET", "/api/login", 405},
      {"POST", "/", 405},
      {"GET", "/api/nothing", 404},
      {"GET", "/api/state/", 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request(c.method, c.path, "", std::nullopt).status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(request(c.method, c.path, "", "wrong").status, c.status) << c.method << " " << c.path;
  }
}

TEST_F(UiHandlerTest, HostMustBeLoopbackWithOwnPort) {
  std::string port = std::to_string(port_);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},  // host names are case-insensitive
      {"evil.example:" + port, 403},
      {"127.0.0.1:" + std::to_string(port_ == 1 ? 2 : port_ - 1), 403},
      {"127.0.0.1", 403},
      {"127.0.0.2:" + port, 403},
      {"localhost.evil.example:" + port, 403},
      {"", 403},  // none at all
  };
  for (const auto& c : cases) {
    Reply api = request("GET", "/api/state", "", std::string(kToken), c.host);
    EXPECT_EQ(api.status, c.status) << "api, Host " << c.host;
    Reply page = request("GET", std::string("/?t=") + kToken, "", std::nullopt, c.host);
    EXPECT_EQ(page.status, c.status) << "page, Host " << c.host;
    if (c.status == 403) {
      EXPECT_EQ(api.body, "forbidden\n");
    }
  }
  // A refused Host does nothing.
  request("POST", "/api/autoconnect", R"({"on": true})", std::string(kToken), "evil.example:" + port);
  EXPECT_FALSE(live().AutoConnect);
}

TEST_F(UiHandlerTest, JsonRepliesEscapeMarkupAndEndWithNewline) {
  signIn();
  Reply r = request("GET", "/api/state");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  ASSERT_TRUE(r.body.ends_with("}\n")) << r.body;
  EXPECT_NE(r.body.find(R"("name":"CS \u003c2\u003e \u0026 co")"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find_first_of("<>&"), std::string::npos);
  EXPECT_EQ(r.js()["games"][0]["name"], "CS <2> & co");

  EXPECT_EQ(apiJSON(R"({"a":"<&>"})"), "{\"a\":\"\\u003c\\u0026\\u003e\"}\n");
}

TEST_F(UiHandlerTest, ErrorReplyIsOneMemberObject) {
  Reply r = post("/api/openbrowser", R"({"url": "http://x.example/"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, std::string(R"({"error":")") + kErrBadAddress + "\"}\n");
}

TEST_F(UiHandlerTest, LoginCleansPanelAndKey) {
  const std::string base = sim_->baseURL();
  {
    std::lock_guard lk(CoreTestAccess::mu(*core_));
    CoreTestAccess::settings(*core_).Panel = "http://127.0.0.1:1";  // nothing there: only the body's panel can work
  }
  Reply r = post("/api/login", json{{"key", " \tK1 \n"}, {"PANEL", "  " + base + "/// "}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.js()["logged_in"], true);
  EXPECT_EQ(r.js()["user"]["name"], "Sara");
  EXPECT_EQ(stored().Key, "K1");
  EXPECT_EQ(stored().Panel, base);

  // An empty (or blank) panel keeps the stored one.
  r = post("/api/login", json{{"Key", "K2"}, {"panel", "  / "}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.js()["user"]["name"], "Reza");
  EXPECT_EQ(stored().Panel, base);
  EXPECT_EQ(stored().Key, "K2");
}

TEST_F(UiHandlerTest, WrongKeyKeepsTheOldKeyAndPanel) {
  signIn("K1");
  const std::string base = sim_->baseURL();
  struct Case {
    std::string body;
  } cases[] = {
      {json{{"key", "nope"}}.dump()},
      {json{{"key", ""}}.dump()},
      {json{{"key", "nope"}, {"panel", base + "/"}}.dump()},
  };
  for (const auto& c : cases) {
    Reply r = post("/api/login", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.js()["error"], errs::WrongKey.text()) << c.body;
    EXPECT_EQ(live().Key, "K1");
    EXPECT_EQ(live().Panel, base);
    EXPECT_EQ(stored().Key, "K1");
  }
  // The old key is still the one used.
  sim_->clearRequests();
  EXPECT_EQ(post("/api/refresh").status, 200);
  auto reqs = sim_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].authorization, "Bearer K1");
}

TEST_F(UiHandlerTest, SignInWithCode) {
  const std::string base = sim_->baseURL();
  {
    std::lock_guard lk(CoreTestAccess::mu(*core_));
    CoreTestAccess::settings(*core_).Panel = "http://127.0.0.1:1";
  }
  Reply sent = post("/api/otp/send", json{{"Phone", "09129999999"}, {"panel", " " + base + "/"}}.dump());
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(sent.js(), (json{{"ok", true}, {"test_mode", true}}));
  EXPECT_EQ(live().Panel, base);
  auto reqs = sim_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  json sentBody = json::parse(reqs[0].body);
  EXPECT_EQ(sentBody["phone"], "09129999999");
  EXPECT_FALSE(sentBody["device"].get<std::string>().empty());

  // A reply without an access key: nothing stored.
  Fault noKey;
  noKey.body = R"({"free_plan": true})";
  noKey.times = 1;
  sim_->setFault("/api/app/otp/verify", noKey);
  Reply r = post("/api/otp/verify", json{{"phone", "09129999999"}, {"code", "12345"}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.js()["error"], kErrIncompleteReply);
  EXPECT_TRUE(live().Key.empty());
  EXPECT_FALSE(fs::exists(root_ / "OrvikLane" / "settings.json"));

  r = post("/api/otp/verify", json{{"phone", "09129999999"}, {"CODE", "12345"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  json doc = r.js();
  EXPECT_EQ(doc["logged_in"], true);
  EXPECT_EQ(doc["free_plan"], true);
  EXPECT_EQ(doc["new_user"], true);
  EXPECT_EQ(stored().Key, "key-09129999999");
  // A state poll carries neither.
  EXPECT_FALSE(state().contains("free_plan"));

  // A wrong code is the panel's message.
  r = post("/api/otp/verify", json{{"phone", "09129999999"}, {"code", "00000"}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.js()["error"], "کد اشتباهه");
}

TEST_F(UiHandlerTest, LogoutDropsKeyAndConfiguration) {
  signIn();
  Reply r = post("/api/logout", "not json");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.js()["logged_in"], false);
  EXPECT_EQ(r.js()["has_key"], false);
  EXPECT_FALSE(r.js().contains("games"));
  EXPECT_EQ(stored().Key, "");
}

TEST_F(UiHandlerTest, SwitchesWhileIdleAreStored) {
  signIn();
  struct Case {
    std::string path, body;
    std::function<void(const Settings&, const json&)> check;
  } cases[] = {
      {"/api/games", R"({"id": "cs2", "on": false})",
       [](const Settings& s, const json& doc) {
         EXPECT_EQ(s.Games.at("cs2"), false);
         EXPECT_EQ(doc["games"][0]["on"], false);
       }},
      {"/api/games", R"({"ID": "cs2", "On": true})",
       [](const Settings& s, const json& doc) {
         EXPECT_EQ(s.Games.at("cs2"), true);
         EXPECT_EQ(doc["games"][0]["on"], true);
       }},
      // Not JSON: every field empty, so an entry for "" switched off.
      {"/api/games", "id=cs2&on=true",
       [](const Settings& s, const json&) {
         ASSERT_EQ(s.Games.count(""), 1u);
         EXPECT_EQ(s.Games.at(""), false);
         EXPECT_EQ(s.Games.at("cs2"), true);
       }},
      // The remote flag is off: stored as asked, reported off.
      {"/api/system", R"({"on": true})",
       [](const Settings& s, const json& doc) {
         EXPECT_TRUE(s.System);
         EXPECT_EQ(doc["system"], false);
         EXPECT_EQ(doc["system_allowed"], false);
       }},
      {"/api/system", R"({"on": "yes"})", [](const Settings& s, const json&) { EXPECT_FALSE(s.System); }},
      {"/api/region", R"({"link_id": "de1"})",
       [](const Settings& s, const json& doc) {
         EXPECT_EQ(s.Region, "de1");
         EXPECT_EQ(doc["region_choice"], "de1");
       }},
      {"/api/region", "", [](const Settings& s, const json&) { EXPECT_EQ(s.Region, ""); }},
      {"/api/autoconnect", R"({"on": true})",
       [](const Settings& s, const json& doc) {
         EXPECT_TRUE(s.AutoConnect);
         EXPECT_EQ(doc["auto_connect"], true);
       }},
      {"/api/autoconnect", "[true]", [](const Settings& s, const json&) { EXPECT_FALSE(s.AutoConnect); }},
      {"/api/hold", R"({"on": false})",
       [](const Settings& s, const json& doc) {
         EXPECT_FALSE(s.HoldWhenDown);
         EXPECT_EQ(doc["hold_when_down"], false);
       }},
      {"/api/direct", R"({"on": true})",
       [](const Settings& s, const json& doc) {
         EXPECT_TRUE(s.DirectWhenFaster);
         EXPECT_EQ(doc["direct_when_faster"], true);
       }},
      {"/api/direct", R"({"on": 1})", [](const Settings& s, const json&) { EXPECT_FALSE(s.DirectWhenFaster); }},
      {"/api/hold", R"({"on": true})",
       [](const Settings& s, const json& doc) {
         EXPECT_TRUE(s.HoldWhenDown);
         EXPECT_EQ(doc["hold_when_down"], true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Reply r = post(c.path, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    c.check(stored(), r.js());
    EXPECT_EQ(r.js()["state"], "idle");
  }
}

// Refused only while a connect runs; while connected the servers are measured beside the tunnel.
TEST_F(UiHandlerTest, ProbeSignedInAndNotWhileConnecting) {
  Reply r = post("/api/probe");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.js()["error"], errs::WrongKey.text());

  signIn();
  {
    std::lock_guard lk(CoreTestAccess::mu(*core_));
    CoreTestAccess::conn(*core_) = connState::connecting;
  }
  r = post("/api/probe");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.js()["error"], kErrProbeWhileConnected);
  for (connState st : {connState::connected, connState::idle}) {
    {
      std::lock_guard lk(CoreTestAccess::mu(*core_));
      CoreTestAccess::conn(*core_) = st;
      CoreTestAccess::probes(*core_).clear();
    }
    r = post("/api/probe");
    ASSERT_EQ(r.status, 200) << stateName(st) << " " << r.body;
    json region = r.js()["regions"][0];
    EXPECT_EQ(region["rtt_ms"], 0) << stateName(st);
    EXPECT_EQ(region["probe_error"], "خاموش") << stateName(st);
  }
  std::lock_guard lk(CoreTestAccess::mu(*core_));
  CoreTestAccess::conn(*core_) = connState::idle;
}

// The route checks the address the page then opens itself; the client, elevated, starts nothing
// (before, the URL handler ran with the Administrator token).
TEST_F(UiHandlerTest, OpenBrowserChecksTheAddressAndStartsNothing) {
#ifndef _WIN32
  // A URL handler that leaves a mark when anything starts it.
  fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$@\" > '" << (root_ / "started").string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  layout::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
#endif
  struct Case {
    std::string url;
    bool opened;
  } cases[] = {
      {"http://pay.example/x", false}, {"HTTPS://pay.example/x", false}, {"Https://pay.example/", false},
      {" https://pay.example/", false}, {"", false}, {"file:///etc/passwd", false},
      // Past the prefix, the browser call refuses these too: the route must not say "opened".
      {"https://pay.example/a b", false}, {"https://pay.example/\"x", false}, {"https://pay.example/\x01", false},
      {"https://pay.example/x?a=1&b=<2>", true},
  };
  for (const auto& c : cases) {
    Reply r = post("/api/openbrowser", json{{"url", c.url}}.dump());
    if (c.opened) {
      EXPECT_EQ(r.status, 200) << c.url;
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
    } else {
      EXPECT_EQ(r.status, 400) << c.url;
      EXPECT_EQ(r.js()["error"], kErrBadAddress) << c.url;
    }
  }
#ifndef _WIN32
  // A started handler would have left its mark by now.
  for (int i = 0; i < 10 && !fs::exists(root_ / "started"); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(root_ / "started"));
#endif
}

// Two switches at once: the first one's policy, computed before the second one's write, must not
// reach the router after the second one's.
TEST_F(UiHandlerTest, TwoGameSwitchesAtOnceLeaveTheLatestPolicy) {
  signIn();
  // Port 1001 belongs to cs2.exe, 1002 to dota2.exe.
  auto router = route::NewRouter({10, 7, 0, 2}, 1340, [](uint8_t, uint16_t port, bool) {
    return std::string(port == 1001 ? "cs2.exe" : port == 1002 ? "dota2.exe" : "");
  });
  auto tunnelled = [&](uint16_t port) {
    std::vector<uint8_t> payload{1, 2, 3};
    auto pkt = wg::testing::udpPacket({192, 168, 1, 5}, port, {203, 0, 113, 9}, 27015, payload);
    return router->Outbound(pkt, 1, 0).tunnel;
  };
  {
    std::lock_guard lk(CoreTestAccess::mu(*core_));
    CoreTestAccess::router(*core_) = router;
  }
  std::promise<void> secondDone;
  auto secondDoneF = secondDone.get_future().share();
  std::thread second;
  {
    std::lock_guard lk(hookMu_);
    policyComputed_ = [&, once = std::make_shared<std::once_flag>()] {
      std::call_once(*once, [&] {
        {
          std::lock_guard lk(hookMu_);
          policyComputed_ = nullptr;
        }
        second = std::thread([&] {
          EXPECT_EQ(post("/api/games", R"({"id": "dota", "on": false})").status, 200);
          secondDone.set_value();
        });
        // Serialised switches keep the second one out until this one is done; give it the time
        // it would need to run in between otherwise.
        secondDoneF.wait_for(std::chrono::milliseconds(500));
      });
    };
  }
  EXPECT_EQ(post("/api/games", R"({"id": "cs2", "on": false})").status, 200);
  second.join();
  EXPECT_FALSE(tunnelled(1001));
  EXPECT_FALSE(tunnelled(1002)) << "the second switch was undone by the first one's older policy";
}

TEST_F(UiHandlerTest, PanelAddressOnlyOneOfTheBuilds) {
  signIn();
  const std::string before = live().Panel;
  for (const char* route : {"/api/login", "/api/otp/send"}) {
    for (const char* panel : {"https://panel.example", "http://panel.example", "http://127.0.0.1.evil.example/", "ftp://127.0.0.1"}) {
      SCOPED_TRACE(std::string(route) + " " + panel);
      Reply r = post(route, json{{"key", "K2"}, {"phone", "09120000002"}, {"panel", panel}}.dump());
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.js()["error"], ErrPanelNotAllowed.text());
      EXPECT_EQ(live().Panel, before);
      EXPECT_EQ(live().Key, "K1");
    }
  }
  // The loopback simulator itself stays usable over plain http in this build for tests.
  EXPECT_EQ(post("/api/login", json{{"key", "K1"}, {"panel", sim_->baseURL() + "/"}}.dump()).status, 200);
  EXPECT_EQ(post("/api/otp/send", json{{"phone", "09120000002"}, {"panel", sim_->baseURL()}}.dump()).status, 200);

  // A plain-http address stored before (or by another program) is never contacted.
  size_t calls = sim_->requests().size();
  {
    std::lock_guard lk(CoreTestAccess::mu(*core_));
    // 127.0.0.1 written as one number: it would reach the simulator.
    CoreTestAccess::settings(*core_).Panel = "http://2130706433:" + std::to_string(sim_->port());
  }
  for (const char* route : {"/api/refresh", "/api/plans", "/api/otp/send", "/api/payments"}) {
    Reply r = post(route, R"({"phone": "09120000002"})");
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_EQ(r.js()["error"], ErrPanelNotAllowed.text()) << route;
  }
  EXPECT_EQ(sim_->requests().size(), calls);
}

TEST_F(UiHandlerTest, PanelBytesPassUnchanged) {
  signIn();
  const std::string odd = "{ \"plans\" :[ {\"name\":\"<b>&\"} ],\"x\":1 }";
  struct Case {
    std::string route, body, panelPath;
  } cases[] = {
      {"/api/plans", "", "/api/app/plans"},
      {"/api/paystatus", R"({"authority": "A 1&b=2"})", "/api/app/pay/status"},
      {"/api/payments", "{}", "/api/app/payments"},
  };
  for (const auto& c : cases) {
    Fault f;
    f.body = odd;
    f.times = 1;
    sim_->setFault(c.panelPath, f);
    sim_->clearRequests();
    Reply r = post(c.route, c.body);
    EXPECT_EQ(r.status, 200) << c.route;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << c.route;
    EXPECT_EQ(r.body, odd) << c.route;
    auto reqs = sim_->requests();
    ASSERT_EQ(reqs.size(), 1u) << c.route;
    if (c.panelPath != "/api/app/plans") {
      EXPECT_EQ(reqs[0].authorization, "Bearer K1") << c.route;
    }
    if (c.route == "/api/paystatus") {
      EXPECT_EQ(reqs[0].target, "/api/app/pay/status?a=A%201%26b%3D2");
      EXPECT_EQ(reqs[0].query, "A 1&b=2");
    }
  }
  // A failure of the panel is an error reply.
  Fault down;
  down.status = 500;
  sim_->setFault("/api/app/plans", down);
  Reply r = post("/api/plans");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.js()["error"].is_string());
}

TEST_F(UiHandlerTest, PaymentRoutesWithoutKey) {
  // The purchase route refuses by itself; the others send the empty key and get the panel's refusal.
  Reply buy = post("/api/buy", R"({"plan_id": "gold"})");
  EXPECT_EQ(buy.status, 400);
  EXPECT_EQ(buy.js()["error"], errs::WrongKey.text());
  EXPECT_EQ(panelCalls("/api/app/pay/start"), 0u);
  for (const char* route : {"/api/payments", "/api/paystatus"}) {
    Reply r = post(route);
    EXPECT_EQ(r.status, 400) << route;
  }
  EXPECT_EQ(panelCalls("/api/app/payments") + panelCalls("/api/app/pay/status"), 2u);

  signIn();
  buy = post("/api/buy", R"({"Plan_ID": "gold"})");
  ASSERT_EQ(buy.status, 200) << buy.body;
  EXPECT_EQ(buy.js()["authority"], "A1");
  EXPECT_TRUE(buy.js().contains("qr_svg"));
}

// The quit route's exit waits for the reply to have reached the client, so a reply written only
// after the exit can't pass.
class UiQuitTest : public UiHandlerTest {
 protected:
  void onExit(int code) override {
    std::unique_lock lk(quitMu_);
    bool replied = quitCv_.wait_for(lk, std::chrono::seconds(20), [&] { return replyRead_; });
    exitCode_ = code;
    exitSawReply_ = replied;
    exited_ = true;
    quitCv_.notify_all();
  }

  std::mutex quitMu_;  // guards the four fields below
  std::condition_variable quitCv_;
  bool replyRead_ = false;
  bool exited_ = false;
  bool exitSawReply_ = false;
  int exitCode_ = -1;
};

TEST_F(UiQuitTest, RepliesBeforeTheProcessEnds) {
  Reply r = post("/api/quit", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  std::unique_lock lk(quitMu_);
  replyRead_ = true;
  quitCv_.notify_all();
  ASSERT_TRUE(quitCv_.wait_for(lk, std::chrono::seconds(20), [&] { return exited_; }));
  EXPECT_TRUE(exitSawReply_);
  EXPECT_EQ(exitCode_, 0);
}

TEST_F(UiHandlerTest, StatePollAnsweredDuringSlowPanelCall) {
  signIn();
  Fault slow;
  slow.delayMs = 120000;  // ends when the simulator stops
  sim_->setFault("/api/app/plans", slow);
  auto plans = std::async(std::launch::async, [&] { return post("/api/plans"); });
  while (panelCalls("/api/app/plans") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  Reply r = request("GET", "/api/state");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.js()["logged_in"], true);
  EXPECT_EQ(plans.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  sim_->Stop();  // cuts the delay short
  EXPECT_EQ(plans.get().status, 200);
}

}  // namespace
}  // namespace orvik::app
