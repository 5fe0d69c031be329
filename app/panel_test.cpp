#include "app/panel.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/panel_address.h"
#include "base/errors.h"
#include "sys/http_server.h"
#include "tools/panel-sim/panel_sim.h"

namespace orvik::app {
namespace {

using nlohmann::json;
using panelsim::Fault;
using panelsim::PanelSim;

const char* kScenario = R"({
  "users": [
    {"key": "K1", "phone": "09120000001", "name": "Sara", "plan": "gold", "expires_at": "2026-09-01T00:00:00+03:30"},
    {"key": "BAD", "phone": "09120000002", "config": {"user": {"used_bytes": -1}}}
  ],
  "plans": [{"id": "gold", "name": "Gold", "days": 30, "monthly_gb": 50, "price_toman": 150000}],
  "regions": [{"link_id": "de1", "exit": "Frankfurt", "region": "DE", "online": true,
               "tunnel": {"private_key": "p", "public_key": "q", "endpoint": "127.0.0.1:51820"}}],
  "remote_config": {"flags": {"auto_switch": true}},
  "payments": {"authority_prefix": "a&b=c d/", "paid_after": 2},
  "version": {"latest_app_version": "1.7.0", "app_download_url": "/dl/app.exe", "app_sha256": "auto"},
  "files": {"/dl/app.exe": {"text": "MZ program"}}
})";

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = PanelSim::FromJSON(kScenario);
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
    auto port = sim_->Start();
    ASSERT_TRUE(port) << port.error().text();
    base_ = sim_->baseURL();
  }
  void TearDown() override {
    panelHTTP().setTimeout(std::chrono::seconds(15));
    sim_->Stop();
  }

  void fault(const std::string& path, Fault f) { sim_->setFault(path, f); }

  std::unique_ptr<PanelSim> sim_;
  std::string base_;
};

Fault status(int code, std::optional<std::string> body = std::nullopt) {
  Fault f;
  f.status = code;
  f.body = std::move(body);
  return f;
}

TEST_F(PanelTest, FetchConfigDecodesAndSendsKey) {
  auto cfg = fetchConfig(base_, "K1");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->User.Name, "Sara");
  ASSERT_TRUE(cfg->Plan);
  EXPECT_EQ(cfg->Plan->ID, "gold");
  ASSERT_EQ(cfg->Regions.size(), 1u);
  EXPECT_NE(cfg->Regions[0].Config.find("Endpoint = 127.0.0.1:51820"), std::string::npos);
  EXPECT_TRUE(cfg->RemoteConfig.flag(kFlagAutoSwitch));
  auto reqs = sim_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/app/config");
  EXPECT_EQ(reqs[0].authorization, "Bearer K1");
}

TEST_F(PanelTest, BaseWithTrailingSlashesLosesThemAll) {
  ASSERT_TRUE(fetchConfig(base_ + "//", "K1"));
  ASSERT_EQ(sim_->requests().size(), 1u);
  EXPECT_EQ(sim_->requests()[0].target, "/api/app/config");
  EXPECT_EQ(panelURL("https://p.example//", "/api/app/plans"), "https://p.example/api/app/plans");
}

TEST_F(PanelTest, FetchConfigErrors) {
  struct Case {
    const char* name;
    std::string key;
    std::optional<Fault> fault;
    Error want;
  };
  Fault big;
  big.oversize = kConfigMaxBytes + 1;  // still valid JSON, but over the limit
  Fault notJSON;
  notJSON.notJSON = true;
  Fault drop;
  drop.drop = true;
  const Case cases[] = {
      {"unknown key", "nope", std::nullopt, errs::WrongKey},
      {"401 with an error text", "K1", status(401, R"({"error": "برو"})"), errs::WrongKey},
      {"500", "K1", status(500), panelServerError(500)},
      {"403 with an error text", "K1", status(403, R"({"error": "x"})"), panelServerError(403)},
      {"over 4 MiB", "K1", big, ErrPanelUnreadable},
      {"not JSON", "K1", notJSON, ErrPanelUnreadable},
      {"wrong types", "BAD", std::nullopt, ErrPanelUnreadable},
      {"dropped connection", "K1", drop, ErrPanelConnection},
  };
  for (const auto& c : cases) {
    sim_->clearFaults();
    if (c.fault) fault("/api/app/config", *c.fault);
    auto r = fetchConfig(base_, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want.text()) << c.name;
  }
  EXPECT_EQ(panelServerError(500).text(), "خطای سرور (500)");
  EXPECT_EQ(ErrPanelUnreadable.text(), "جواب سرور قابل خوندن نیست");
  EXPECT_EQ(ErrPanelConnection.text(), "اتصال به سرور اورویک لین برقرار نشد");
}

TEST_F(PanelTest, ConfigOfExactlyTheLimitIsRead) {
  Fault f;
  f.oversize = kConfigMaxBytes;
  fault("/api/app/config", f);
  auto cfg = fetchConfig(base_, "K1");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->User.Name, "Sara");
}

TEST_F(PanelTest, NoResponseIsTheConnectionError) {
  sys::HttpServer closed;
  ASSERT_TRUE(closed.Start("127.0.0.1", 0));
  std::string refused = closed.baseURL();
  closed.Stop();
  // An address outside the build's panels (and the loopback of a test build) is refused before
  // any request.
  struct {
    std::string base;
    const Error& want;
  } rows[] = {{refused, ErrPanelConnection},
              {"", ErrPanelNotAllowed},
              {"not a url", ErrPanelNotAllowed},
              {"http://", ErrPanelNotAllowed},
              {"http://panel.example", ErrPanelNotAllowed},
              {"https://panel.example", ErrPanelNotAllowed}};
  for (const auto& row : rows) {
    const std::string& base = row.base;
    auto r = fetchConfig(base, "K1");
    ASSERT_FALSE(r) << base;
    EXPECT_TRUE(r.error().is(row.want)) << base << ": " << r.error().text();
    auto p = postPanel(base, kPathOtpSend, {{"phone", "1"}});
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is(row.want));
    auto g = getPanelRaw(base, kPathPlans);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().is(row.want));
  }
}

TEST_F(PanelTest, TimeLimitIsTheConnectionError) {
  panelHTTP().setTimeout(std::chrono::milliseconds(300));
  Fault slow;
  slow.delayMs = 60000;  // ended by Stop at teardown
  fault("/api/app/config", slow);
  auto r = fetchConfig(base_, "K1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrPanelConnection));
}

TEST_F(PanelTest, PostPanelErrors) {
  struct Case {
    const char* name;
    Fault fault;
    std::string want;
  };
  const Case cases[] = {
      {"429 with a panel text", status(429, R"({"error": "لطفاً یه دقیقه صبر کن"})"), "لطفاً یه دقیقه صبر کن"},
      {"429 with an empty text", status(429, R"({"error": ""})"), "خطای سرور (429)"},
      {"429 with a number", status(429, R"({"error": 42})"), "خطای سرور (429)"},
      {"429 not JSON", status(429, "Too Many Requests"), "خطای سرور (429)"},
      {"401 with a panel text", status(401, R"({"error": "ممنوع"})"), "ممنوع"},
      {"500 with text and more after it", status(500, R"({"error": "خراب"} trailing)"), "خراب"},
  };
  for (const auto& c : cases) {
    fault("/api/app/otp/send", c.fault);
    auto r = postPanel(base_, kPathOtpSend, {{"phone", "0912"}, {"device", "d"}});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

TEST_F(PanelTest, PostPanelSuccess) {
  auto r = postPanel(base_, kPathOtpSend, {{"phone", "09120000001"}, {"device", "abc"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["test_mode"], true);
  auto reqs = sim_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].contentType, "application/json");
  EXPECT_EQ(reqs[0].authorization, "");
  EXPECT_EQ(reqs[0].body, R"({"device":"abc","phone":"09120000001"})");

  // A 200 reply that is not an object is success with an empty object.
  for (const char* body : {"[1, 2]", "not json", "", "null"}) {
    fault("/api/app/otp/send", status(200, std::string(body)));
    auto a = postPanel(base_, kPathOtpSend, {{"phone", "1"}});
    ASSERT_TRUE(a) << body;
    EXPECT_TRUE(a->is_object() && a->empty()) << body;
  }
}

TEST_F(PanelTest, SignInWithCodeAndBuyPlan) {
  ASSERT_TRUE(postPanel(base_, kPathOtpSend, {{"phone", "09120000001"}, {"device", "d"}}));
  auto wrong = postPanel(base_, kPathOtpVerify, {{"phone", "09120000001"}, {"code", "99999"}, {"device", "d"}});
  ASSERT_FALSE(wrong);
  auto ok = postPanel(base_, kPathOtpVerify, {{"phone", "09120000001"}, {"code", "12345"}, {"device", "d"}});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ((*ok)["app_key"], "K1");

  auto start = authedPost(base_, "K1", kPathPayStart, {{"plan_id", "gold"}});
  ASSERT_TRUE(start) << start.error().text();
  std::string authority = (*start)["authority"];
  ASSERT_NE(authority.find("a&b=c d/"), std::string::npos);
  EXPECT_EQ(sim_->requests().back().authorization, "Bearer K1");

  // The reference holds "&", "=", a blank and "/": escaped, it arrives whole.
  auto first = authedGetRaw(base_, "K1", payStatusPath(authority));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(sim_->requests().back().query, authority);
  EXPECT_EQ(json::parse(*first)["status"], "pending");
  auto second = authedGetRaw(base_, "K1", payStatusPath(authority));
  ASSERT_TRUE(second);
  EXPECT_EQ(json::parse(*second)["status"], "paid");

  auto history = authedGetRaw(base_, "K1", kPathPayments);
  ASSERT_TRUE(history);
  EXPECT_EQ(json::parse(*history).size(), 1u);
  auto unknown = authedPost(base_, "nope", kPathPayStart, {{"plan_id", "gold"}});
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().is(errs::WrongKey));  // only the configuration's 401 is the wrong key
}

TEST_F(PanelTest, RawGettersPassBytesUnchanged) {
  const std::string odd = "{\"enabled\": tru";  // not JSON, passed on as it is
  fault("/api/app/plans", status(200, odd));
  auto r = getPanelRaw(base_, kPathPlans);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, odd);

  fault("/api/app/payments", status(200, "[{\"plan\":\"ب\"}]\n  "));
  auto h = authedGetRaw(base_, "K1", kPathPayments);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "[{\"plan\":\"ب\"}]\n  ");

  // Another status is the server error; the reply's own text is not looked at.
  fault("/api/app/plans", status(503, R"({"error": "تعمیرات"})"));
  auto e = getPanelRaw(base_, kPathPlans);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "خطای سرور (503)");

  sim_->clearFaults();
  auto plans = getPanelRaw(base_, kPathPlans);
  ASSERT_TRUE(plans);
  EXPECT_EQ(json::parse(*plans)["plans"][0]["price_toman"], 150000);
  EXPECT_EQ(sim_->requests().back().authorization, "");
}

TEST_F(PanelTest, SimulatorServesVersionAndDownload) {
  sys::HttpClientRequest req;
  req.url = panelURL(base_, kPathVersion);
  auto r = panelHTTP().Do(req);
  ASSERT_TRUE(r) << r.error().text();
  json v = json::parse(r->body);
  EXPECT_EQ(v["latest_app_version"], "1.7.0");
  EXPECT_EQ(v["app_download_url"], base_ + "/dl/app.exe");
  EXPECT_EQ(v["app_sha256"].get<std::string>().size(), 64u);
  req.url = v["app_download_url"];
  auto file = panelHTTP().Do(req);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "MZ program");
}

}  // namespace
}  // namespace orvik::app
