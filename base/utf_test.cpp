#include "base/utf.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace orvik {
namespace {

TEST(UtfTest, RoundTripsPersianAndAstral) {
  for (std::string s : {"", "abc", "کلید اشتباهه", "\xF0\x9F\x8E\xAE game", "C:\\Program Files\\OrvikLane"}) {
    EXPECT_EQ(fromUtf16(toUtf16(s)), s);
    EXPECT_TRUE(validUtf8(s));
  }
  EXPECT_EQ(toUtf16("\xF0\x9F\x8E\xAE").size(), 2u);  // one surrogate pair
}

TEST(UtfTest, IllFormedBecomesReplacement) {
  EXPECT_EQ(fromUtf16(toUtf16("a\xC3")), "a\xEF\xBF\xBD");       // truncated sequence
  EXPECT_EQ(fromUtf16(toUtf16("\xC0\xAF")), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_EQ(fromUtf16(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");  // lone surrogate
  EXPECT_FALSE(validUtf8("\xED\xA0\x80"));  // encoded surrogate
  EXPECT_FALSE(validUtf8("\xFF"));
}

TEST(TextTest, Helpers) {
  EXPECT_EQ(toLower("Game.EXE"), "game.exe");
  EXPECT_TRUE(equalFold("Used_Bytes", "used_bytes"));
  EXPECT_EQ(trimSpace("  x \r\n"), "x");
  EXPECT_EQ(baseName("C:\\Games\\Game.exe"), "Game.exe");
  EXPECT_EQ(baseName("/usr/bin/game"), "game");
  EXPECT_EQ(split("a,,b", ',').size(), 3u);
}

}  // namespace
}  // namespace orvik
