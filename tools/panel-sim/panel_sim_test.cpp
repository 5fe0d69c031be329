#include "tools/panel-sim/panel_sim.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/release/release_signature.h"
#include "sys/http_client.h"

namespace orvik::panelsim {
namespace {

using nlohmann::json;

// A path in the source tree as this program opens it.
std::string sourcePath(const std::string& unixPath) {
#ifdef _WIN32
  return "Z:" + unixPath;  // Wine maps / to Z:
#else
  return unixPath;
#endif
}

std::string exampleScenario() { return sourcePath(std::string(ORVIK_PANELSIM_DIR) + "/example.json"); }
const std::string kTestKey = sourcePath(std::string(ORVIK_RELEASE_TESTDATA) + "/test-release.key");

std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The README calls its scenario the complete example: it must be example.json itself.
TEST(PanelSimTest, ReadmeShowsTheExampleScenario) {
  std::string readme = readText(sourcePath(std::string(ORVIK_PANELSIM_DIR) + "/README.md"));
  size_t at = readme.find("## Scenario");
  ASSERT_NE(at, std::string::npos);
  size_t start = readme.find("```json\n", at);
  ASSERT_NE(start, std::string::npos);
  start += 8;
  size_t end = readme.find("```", start);
  ASSERT_NE(end, std::string::npos);
  json shown = json::parse(readme.substr(start, end - start), nullptr, false);
  ASSERT_FALSE(shown.is_discarded()) << "the README's scenario is not JSON";
  json file = json::parse(readText(exampleScenario()));
  EXPECT_EQ(shown, file) << "README.md and example.json differ";
}

TEST(PanelSimTest, SignsWhatItServesWhenTheScenarioNamesAReleaseKey) {
  auto pub = app::parseReleasePublicKey(readText(sourcePath(std::string(ORVIK_RELEASE_TESTDATA) + "/test-release.pub")));
  ASSERT_TRUE(pub);
  const json keyed = json::string_t(kTestKey);
  struct {
    const char* name;
    json key;           // "release_key", null for none
    json signature;     // the version record's own "app_signature", null for none
    bool wantVerified;  // the served signature verifies
    bool wantMember;    // "app_signature" served at all
  } rows[] = {
      {"signed with the key", keyed, nullptr, true, true},
      {"the scenario's own signature wins", keyed, "c2lnbmF0dXJl", false, true},
      {"no key, no signature", nullptr, nullptr, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    json sc = {{"users", json::array({{{"key", "K"}}})},
               {"version", {{"latest_app_version", "1.7.0"}, {"app_download_url", "/dl/OrvikLane.exe"}, {"app_sha256", "auto"}}},
               {"files", {{"/dl/OrvikLane.exe", {{"text", "MZ new"}}}}}};
    if (!r.key.is_null()) sc["release_key"] = r.key;
    if (!r.signature.is_null()) sc["version"]["app_signature"] = r.signature;
    auto sim = PanelSim::FromJSON(sc.dump());
    ASSERT_TRUE(sim) << sim.error().text();
    ASSERT_TRUE((*sim)->Start());
    sys::HttpClient http;
    sys::HttpClientRequest req;
    req.url = (*sim)->baseURL() + "/api/app/version";
    auto v = http.Do(req);
    ASSERT_TRUE(v && v->status == 200);
    req.url = (*sim)->baseURL() + "/api/app/config";
    req.headers = {{"Authorization", "Bearer K"}};
    auto c = http.Do(req);
    ASSERT_TRUE(c && c->status == 200);
    for (const json& rel : {json::parse(v->body), json::parse(c->body)["remote_config"]}) {
      EXPECT_EQ(rel.contains("app_signature"), r.wantMember);
      if (!rel.contains("app_signature")) continue;
      EXPECT_EQ(bool(app::verifyRelease(*pub, "1.7.0", app::sha256Hex(std::string_view("MZ new")), "OrvikLane.exe",
                                        rel["app_signature"].get<std::string>())),
                r.wantVerified);
    }
  }
  EXPECT_FALSE(PanelSim::FromJSON(R"({"release_key": "no-such-file.key"})"));
  EXPECT_FALSE(PanelSim::FromJSON(R"({"release_key": 5})"));
}

// The scenario that the README shows serves a signed-in user end to end.
TEST(PanelSimTest, ServesExampleScenario) {
  auto sim = PanelSim::FromFile(exampleScenario());
  ASSERT_TRUE(sim) << sim.error().text();
  ASSERT_TRUE((*sim)->Start());
  sys::HttpClient http;
  sys::HttpClientRequest req;
  req.url = (*sim)->baseURL() + "/api/app/config";
  req.headers = {{"Authorization", "Bearer demo-key-1"}};
  auto r = http.Do(req);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->status, 200);
  json cfg = json::parse(r->body);
  EXPECT_EQ(cfg["regions"].size(), 2u);
  EXPECT_NE(cfg["regions"][0]["config"].get<std::string>().find("Endpoint = 10.99.0.1:51820"), std::string::npos);
  EXPECT_EQ(cfg["remote_config"]["latest_app_version"], "1.6.0");
  EXPECT_EQ(cfg["remote_config"]["app_sha256"].get<std::string>().size(), 64u);

  req.headers.clear();
  req.url = cfg["remote_config"]["app_download_url"];
  auto file = http.Do(req);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body.size(), 4096u);

  req.url = (*sim)->baseURL() + "/api/app/config";
  req.headers = {{"Authorization", "Bearer wrong"}};
  auto denied = http.Do(req);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
}

TEST(PanelSimTest, RefusesBadScenario) {
  for (const char* s : {"", "[]", R"({"users": {}})", R"({"faults": {"/x": 5}})"})
    EXPECT_FALSE(PanelSim::FromJSON(s)) << s;
}

TEST(PanelSimTest, ControlRoutesSetFaults) {
  auto sim = PanelSim::FromJSON(R"({"plans": []})");
  ASSERT_TRUE(sim);
  ASSERT_TRUE((*sim)->Start());
  sys::HttpClient http;
  sys::HttpClientRequest set;
  set.method = "POST";
  set.url = (*sim)->baseURL() + "/_sim/fault";
  set.body = R"({"path": "/api/app/plans", "fault": {"status": 502, "times": 1}})";
  auto s = http.Do(set);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->status, 200);
  sys::HttpClientRequest plans;
  plans.url = (*sim)->baseURL() + "/api/app/plans";
  EXPECT_EQ(http.Do(plans)->status, 502);
  EXPECT_EQ(http.Do(plans)->status, 200);
}

}  // namespace
}  // namespace orvik::panelsim
