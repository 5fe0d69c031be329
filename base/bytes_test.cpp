#include "base/bytes.h"

#include <gtest/gtest.h>

#include <array>

namespace orvik {
namespace {

// One run of bytes read in both orders at every width, and written back from the values.
TEST(BytesTest, LoadsAndStoresInTheirOrder) {
  const std::array<uint8_t, 8> b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(loadBE16(b.data()), 0x0102);
  EXPECT_EQ(loadBE32(b.data()), 0x01020304u);
  EXPECT_EQ(loadLE16(b.data()), 0x0201);
  EXPECT_EQ(loadLE32(b.data()), 0x04030201u);
  EXPECT_EQ(loadLE32(b.data() + 4), 0x88070605u);  // the top bit stays unsigned
  EXPECT_EQ(loadLE64(b.data()), 0x8807060504030201ull);

  std::array<uint8_t, 8> out{};
  storeLE64(out.data(), 0x8807060504030201ull);
  EXPECT_EQ(out, b);
  out = {};
  storeLE32(out.data(), 0x04030201u);
  storeLE16(out.data() + 4, 0x0605);
  storeBE16(out.data() + 6, 0x0788);
  EXPECT_EQ(out, b);
  out = {};
  storeBE32(out.data(), 0x01020304u);
  storeBE32(out.data() + 4, 0x05060788u);
  EXPECT_EQ(out, b);
}

}  // namespace
}  // namespace orvik
