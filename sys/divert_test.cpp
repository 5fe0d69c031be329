#include "sys/divert.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace orvik::sys {
namespace {

TEST(DivErrorTest, WindowsCodesBecomeTheUsersMessages) {
  struct {
    uint32_t code;
    const char* want;
  } cases[] = {
      {2, "فایل WinDivert64.sys کنار برنامه نیست (2)"},
      {3, "فایل WinDivert64.sys کنار برنامه نیست (3)"},
      {5, "برنامه باید با دسترسی Administrator اجرا بشه (5)"},
      {577, "ویندوز امضای درایور WinDivert رو قبول نکرد؛ Secure Boot یا آنتیویروس رو چک کن (577)"},
      {654, "نسخهی دیگهای از WinDivert در حال اجراست؛ سیستم رو ریاستارت کن (654)"},
      {1060, "سرویس درایور WinDivert نصب نشد؛ آنتیویروس رو چک کن (1060)"},
      {1275, "درایور WinDivert بلاک شد؛ معمولاً آنتیویروس یا Memory Integrity (1275)"},
      {87, "WinDivert error 87"},
      {0, "WinDivert error 0"},
      {4294967295u, "WinDivert error 4294967295"},
  };
  for (auto& c : cases) EXPECT_EQ(divError(c.code).text(), c.want) << c.code;
}

TEST(DivAddrTest, InterfaceIndicesAreTheFirstTwoLittleEndianWordsOfData) {
  EXPECT_EQ(offsetof(divAddr, Flags), 8u);
  EXPECT_EQ(offsetof(divAddr, Data), 16u);
  divAddr a;
  a.setIfIdx(0x01020304);
  a.setSubIfIdx(7);
  const uint8_t want[8] = {0x04, 0x03, 0x02, 0x01, 7, 0, 0, 0};
  EXPECT_EQ(memcmp(a.Data, want, 8), 0);
  EXPECT_EQ(a.ifIdx(), 0x01020304u);
  EXPECT_EQ(a.subIfIdx(), 7u);
}

}  // namespace
}  // namespace orvik::sys
