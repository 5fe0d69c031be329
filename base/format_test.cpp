#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace orvik {
namespace {

TEST(FormatTest, Verbs) {
  std::vector<uint8_t> bytes{0x00, 0xab, 0x10};
  struct Case {
    std::string got, want;
  } cases[] = {
      {format("plain"), "plain"},
      {format("%s-%s", std::string("a"), "b"), "a-b"},
      {format("%d %d %d", 0, -42, uint64_t(18446744073709551615u)), "0 -42 18446744073709551615"},
      {format("%v %v", 7, true), "7 true"},
      {format("%x", bytes), "00ab10"},
      {format("%x %x", 255, uint16_t(0x1f)), "ff 1f"},
      {format("100%%"), "100%"},
      {format("%d %d", 1), "1 %!d(MISSING)"},
      {format("%s", "سلام"), "سلام"},
      {format("trailing %"), "trailing %"},
      {format("%v", 1.5), "1.5"},
      {format("%v", bytes), "[0 171 16]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace orvik
