#include "base/hex.h"

#include <gtest/gtest.h>

namespace orvik {
namespace {

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(HexTest, RoundTripAndRefusals) {
  EXPECT_EQ(toHex(bytes("\x01\xfe")), "01fe");
  EXPECT_EQ(*fromHex("01FE"), bytes("\x01\xfe"));
  EXPECT_EQ(*fromHex(""), bytes(""));
  EXPECT_FALSE(fromHex("abc"));
  EXPECT_FALSE(fromHex("zz"));
}

TEST(Base64Test, Rfc4648Vectors) {
  struct {
    const char* plain;
    const char* coded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto& c : cases) {
    EXPECT_EQ(base64Encode(bytes(c.plain)), c.coded);
    auto d = base64Decode(c.coded);
    ASSERT_TRUE(d) << c.coded;
    EXPECT_EQ(*d, bytes(c.plain));
  }
}

TEST(Base64Test, RefusesMalformed) {
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9v\n", "Zm9*", "====", "Zm=v"}) {
    EXPECT_FALSE(base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvik
