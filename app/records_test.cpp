#include "app/records.h"

#include <gtest/gtest.h>

#include "app/records_json.h"

namespace orvik::app {
namespace {

using nlohmann::json;

TEST(RecordsTest, DecodesFullConfig) {
  auto c = decodeAppConfig(R"({
    "user": {"name": "Ali", "phone": "0912", "plan_id": "p1", "expires_at": "2026-03-01T10:20:30.500+03:30",
             "used_bytes": 18446744073709551615, "used_seconds": 12.5, "extra": [1]},
    "allowed": true, "reason": "",
    "plan": {"id": "p1", "name": "Gold", "monthly_hours": 0, "monthly_gb": 50.5, "free": false},
    "regions": [{"Link_Id": "de1", "relay": "r", "exit": "Frankfurt", "region": "DE", "online": true,
                 "endpoint": "1.2.3.4:51820", "config": "[Interface]"}],
    "remote_config": {"games": [{"id": "cs2", "name": "CS2", "exe": ["cs2.exe", null], "mode": "smart",
                                 "login_domains": ["a.example"], "free": true, "launcher": false}],
                      "blocked_apps": ["Chrome.exe"], "flags": {"system_wide": true, "auto_switch": null},
                      "min_app_version": "1.5.0", "latest_app_version": "1.6.1",
                      "app_download_url": "https://x/y.exe", "app_sha256": "AB"}})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->User.Name, "Ali");
  EXPECT_EQ(c->User.UsedBytes, UINT64_MAX);
  EXPECT_EQ(c->User.UsedSeconds, 12.5);
  EXPECT_EQ(c->User.ExpiresAt.OffsetMinutes, 210);
  EXPECT_EQ(c->User.ExpiresAt.Nanos, 500000000);
  EXPECT_TRUE(c->Allowed);
  ASSERT_TRUE(c->Plan);
  EXPECT_EQ(c->Plan->MonthlyGB, 50.5);
  ASSERT_EQ(c->Regions.size(), 1u);
  EXPECT_EQ(c->Regions[0].LinkID, "de1");
  EXPECT_EQ(c->Regions[0].Exit, "Frankfurt");
  ASSERT_EQ(c->RemoteConfig.Games.size(), 1u);
  EXPECT_EQ(c->RemoteConfig.Games[0].Exe, (std::vector<std::string>{"cs2.exe", ""}));
  EXPECT_EQ(c->RemoteConfig.Games[0].Mode, "smart");
  EXPECT_TRUE(c->RemoteConfig.flag(kFlagSystemWide));
  EXPECT_FALSE(c->RemoteConfig.flag(kFlagAutoSwitch));
  EXPECT_FALSE(c->RemoteConfig.flag("missing"));
  EXPECT_EQ(c->RemoteConfig.BlockedApps, (std::vector<std::string>{"Chrome.exe"}));
}

TEST(RecordsTest, EmptyAndNullValuesLeaveZero) {
  const char* docs[] = {
      "{}",
      "null",
      R"({"user": null, "allowed": null, "plan": null, "regions": null, "remote_config": null})",
      R"({"remote_config": {"games": null, "flags": null, "blocked_apps": null}, "user": {"expires_at": null}})",
  };
  for (const char* d : docs) {
    auto c = decodeAppConfig(d);
    ASSERT_TRUE(c) << d << ": " << c.error().text();
    EXPECT_FALSE(c->Plan) << d;
    EXPECT_FALSE(c->Allowed) << d;
    EXPECT_TRUE(c->Regions.empty()) << d;
    EXPECT_TRUE(c->RemoteConfig.Games.empty()) << d;
    EXPECT_FALSE(c->RemoteConfig.flag(kFlagSystemWide)) << d;
    EXPECT_TRUE(c->User.ExpiresAt.isZero()) << d;
  }
}

TEST(RecordsTest, WrongTypesMakeTheDocumentUnreadable) {
  const char* docs[] = {
      "[]",
      "\"config\"",
      R"({"user": {"used_bytes": -1}})",
      R"({"user": {"used_bytes": 1.5}})",
      R"({"user": {"used_bytes": 1e3}})",
      R"({"user": {"used_bytes": "5"}})",
      R"({"user": {"used_bytes": 18446744073709551616}})",
      R"({"user": {"expires_at": "tomorrow"}})",
      R"({"user": {"expires_at": "2026-03-01"}})",
      R"({"user": {"expires_at": "2026-03-01 10:00:00Z"}})",
      R"({"user": {"expires_at": "2026-02-30T10:00:00Z"}})",
      R"({"user": {"expires_at": 1700000000}})",
      R"({"user": {"name": 5}})",
      R"({"user": []})",
      R"({"allowed": "true"})",
      R"({"allowed": 1})",
      R"({"plan": "gold"})",
      R"({"plan": {"monthly_gb": "10"}})",
      R"({"regions": {}})",
      R"({"regions": [5]})",
      R"({"regions": [{"online": "yes"}]})",
      R"({"remote_config": {"games": [{"exe": "cs2.exe"}]}})",
      R"({"remote_config": {"games": [{"exe": [1]}]}})",
      R"({"remote_config": {"flags": {"system_wide": 1}}})",
      R"({"remote_config": {"flags": []}})",
      R"({"remote_config": {"blocked_apps": [true]}})",
      "{\"allowed\": true",
      "",
  };
  for (const char* d : docs) EXPECT_FALSE(decodeAppConfig(d)) << d;
}

TEST(RecordsTest, KeysMatchWithoutRegardToCase) {
  auto c = decodeAppConfig(R"({"ALLOWED": true, "Regions": [{"LINK_ID": "x", "Online": true}],
                               "Remote_Config": {"Games": [{"Mode": "Smart"}]}})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_TRUE(c->Allowed);
  ASSERT_EQ(c->Regions.size(), 1u);
  EXPECT_EQ(c->Regions[0].LinkID, "x");
  EXPECT_TRUE(c->Regions[0].Online);
  // "Smart" is kept as written; only exactly "smart" selects smart mode.
  EXPECT_EQ(c->RemoteConfig.Games[0].Mode, "Smart");
}

TEST(RecordsTest, TimeRoundTrip) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-03-01T10:20:30Z", "2026-03-01T10:20:30Z"},
      {"2026-03-01T10:20:30.120000Z", "2026-03-01T10:20:30.12Z"},
      {"2026-03-01T10:20:30.000Z", "2026-03-01T10:20:30Z"},
      {"2026-03-01T10:20:30.123456789123+03:30", "2026-03-01T10:20:30.123456789+03:30"},
      {"2026-03-01T10:20:30-05:00", "2026-03-01T10:20:30-05:00"},
      {"2026-03-01T10:20:30+00:00", "2026-03-01T10:20:30Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(formatRFC3339(*t), c.out);
  }
  for (const char* bad : {"2026-03-01T10:20:30", "2026-03-01t10:20:30Z", "2026-03-01T10:20:30.Z",
                          "2026-03-01T24:00:00Z", "2026-03-01T10:20:60Z", "2026-13-01T10:20:30Z",
                          "2023-02-29T10:20:30Z", "2026-03-01T10:20:30+24:00", "2026-03-01T10:20:30+0330",
                          "2026-03-01T10:20:30Zjunk", " 2026-03-01T10:20:30Z"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  EXPECT_EQ(parseRFC3339("1970-01-01T01:00:00+01:00")->unixSeconds(), 0);
}

TEST(RecordsTest, EncodesForStateReport) {
  auto c = decodeAppConfig(R"({"user": {"name": "A", "used_bytes": 7, "used_seconds": 3,
                               "expires_at": "2026-03-01T10:20:30.5+03:30"}, "plan": null})");
  ASSERT_TRUE(c);
  json u = toJSON(c->User);
  EXPECT_EQ(u["expires_at"], "2026-03-01T10:20:30.5+03:30");
  EXPECT_EQ(u["used_bytes"], 7u);
  EXPECT_EQ(u.dump().find("3.0"), std::string::npos) << u.dump();
  EXPECT_EQ(u["name"], "A");
  EXPECT_TRUE(toJSON(c->Plan).is_null());

  UserView empty;
  EXPECT_EQ(toJSON(empty)["expires_at"], "0001-01-01T00:00:00Z");

  // Encoded and decoded again, a configuration is the same.
  auto full = decodeAppConfig(R"({"allowed": true, "plan": {"id": "p", "monthly_gb": 1.25, "free": true},
      "regions": [{"link_id": "a", "online": true}], "remote_config": {"games": [{"id": "g", "exe": ["x.exe"]}],
      "flags": {"auto_switch": true}}})");
  ASSERT_TRUE(full);
  auto again = decodeAppConfig(encodeAppConfig(*full));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(encodeAppConfig(*again), encodeAppConfig(*full));
  EXPECT_EQ(again->Plan->MonthlyGB, 1.25);
  EXPECT_TRUE(again->RemoteConfig.flag(kFlagAutoSwitch));
}

}  // namespace
}  // namespace orvik::app
