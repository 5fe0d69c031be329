#include "tools/panel-sim/panel_sim.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sys/http_client.h"

namespace orvik::panelsim {
namespace {

using nlohmann::json;

std::string exampleScenario() {
#ifdef _WIN32
  return std::string("Z:") + ORVIK_PANELSIM_DIR + "/example.json";  // Wine maps / to Z:
#else
  return std::string(ORVIK_PANELSIM_DIR) + "/example.json";
#endif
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
