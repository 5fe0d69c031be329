#include "app/panel_address.h"

#include <gtest/gtest.h>

namespace orvik::app {
namespace {

TEST(PanelAddressTest, HttpsOrPlainHttpToThisMachine) {
  struct {
    const char* base;
    bool ok;
  } rows[] = {
      {"https://panel.example", true},
      {"HTTPS://panel.example/base", true},
      {"https://10.0.0.1:8443", true},
      {"http://127.0.0.1:4000", true},
      {"http://127.1.2.3", true},
      {"http://localhost:4000/x", true},
      {"http://LocalHost", true},
      {"http://[::1]:4000", true},
      {"http://panel.example", false},
      {"http://10.0.0.1", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://127.evil.example", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://evil.example/127.0.0.1", false},
      {"http://evil.example?h=localhost", false},
      {"http://127.0.0.256", false},
      {"http://2130706433", false},
      {"http://0x7f.0.0.1", false},
      {"http://127.0.0", false},
      {"http://127.0.0.1.5", false},
      {"http://[::2]", false},
      {"http://localhost.evil.example", false},
      {"http://evil.example\\@127.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"https://", false},
      {"panel.example", false},
      {"", false},
  };
  for (const auto& r : rows) {
    auto got = checkPanelAddress(r.base);
    EXPECT_EQ(bool(got), r.ok) << r.base;
    if (!got) {
      EXPECT_EQ(got.error(), ErrPanelNotHttps) << r.base;
    }
  }
}

}  // namespace
}  // namespace orvik::app
