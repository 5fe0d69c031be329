#include "app/panel_address.h"

#include <gtest/gtest.h>

#include "app/settings.h"

namespace orvik::app {
namespace {

// Only the build's panels (the default build's one: panel.orviklane.com), and in a build for
// tests any panel on loopback. Before, any https address was taken, and with it the servers,
// the keys and the system-wide switch of whoever ran it.
TEST(PanelAddressTest, OnlyTheBuildsPanelsAndLoopbackInTestBuilds) {
  enum Kind { Yes, No, Loopback };
  struct {
    const char* base;
    Kind kind;
  } rows[] = {
      {"https://panel.orviklane.com", Yes},
      {"HTTPS://Panel.OrvikLane.com:443/base", Yes},
      {"https://panel.orviklane.com/", Yes},
      {"https://evil.example", No},
      {"https://panel.orviklane.com.evil.example", No},
      {"https://panel.orviklane.com:8443", No},
      {"https://panel.orviklane.com@evil.example", No},
      {"https://evil.example\\@panel.orviklane.com", No},
      {"http://panel.orviklane.com", No},
      {"http://127.0.0.1:4000", Loopback},
      {"http://127.1.2.3", Loopback},
      {"http://localhost:4000/x", Loopback},
      {"http://LocalHost", Loopback},
      {"http://[::1]:4000", Loopback},
      {"https://127.0.0.1:8443", Loopback},
      {"http://panel.example", No},
      {"http://10.0.0.1", No},
      {"http://127.0.0.1.evil.example", No},
      {"http://127.evil.example", No},
      {"http://127.0.0.1@evil.example", No},
      {"http://evil.example/127.0.0.1", No},
      {"http://evil.example?h=localhost", No},
      {"http://127.0.0.256", No},
      {"http://2130706433", No},
      {"http://0x7f.0.0.1", No},
      {"http://127.0.0", No},
      {"http://127.0.0.1.5", No},
      {"http://[::2]", No},
      {"http://localhost.evil.example", No},
      {"http://evil.example\\@127.0.0.1", No},
      {"http://127.0.0.1:x", No},
      {"ftp://127.0.0.1", No},
      {"https://", No},
      {"panel.example", No},
      {"", No},
  };
  for (const auto& r : rows) {
    bool want = r.kind == Yes || (r.kind == Loopback && loopbackPanelsAllowed());
    auto got = checkPanelAddressAmong(r.base, {});
    EXPECT_EQ(bool(got), want) << r.base;
    if (!got) {
      EXPECT_EQ(got.error(), ErrPanelNotAllowed) << r.base;
    }
  }
  // The settings' default is the first of the build's.
  EXPECT_EQ(builtInPanels().front(), kDefaultPanel);
}

TEST(PanelAddressTest, TheAdministratorsHttpsPanels) {
  const std::vector<std::string> machine = {"https://corp.example", "http://plain.example", "https://Other.Example:8443/"};
  struct {
    const char* base;
    bool ok;
  } rows[] = {
      {"https://corp.example/", true},
      {"https://CORP.example:443", true},
      {"https://other.example:8443", true},
      {"https://other.example", false},
      {"http://plain.example", false},  // plain http only ever to loopback, in builds for tests
      {"https://corp.example.evil.example", false},
  };
  for (const auto& r : rows) EXPECT_EQ(bool(checkPanelAddressAmong(r.base, machine)), r.ok) << r.base;
}

}  // namespace
}  // namespace orvik::app
