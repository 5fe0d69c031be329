#include "sys/win/listener_owner_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "sys/listener_owner.h"
#include "sys/self.h"

namespace orvik::sys::win {
namespace {

// Both ways name this test program: with a handle (QueryFullProcessImageNameW) and without one
// (the system's process list, its NT path turned back into a drive path).
TEST(ListenerOwnerWinTest, ImageWithAndWithoutAHandle) {
  const uint32_t self = GetCurrentProcessId();
  auto withHandle = processImagePath(self);
  ASSERT_TRUE(withHandle) << withHandle.error().text();
  EXPECT_TRUE(equalFold(*withHandle, selfPath())) << *withHandle;
  auto without = imageWithoutHandle(self);
  if (!without && without.error().is(ErrNoImageList)) {
    GTEST_SKIP() << "ListenerOwnerWinTest.ImageWithAndWithoutAHandle: Wine's NtQuerySystemInformation has no SystemProcessIdInformation";
  }
  ASSERT_TRUE(without) << without.error().text();
  EXPECT_TRUE(equalFold(*without, *withHandle)) << *without;
  EXPECT_FALSE(imageWithoutHandle(0x7FFFFFF0u));
}

}  // namespace
}  // namespace orvik::sys::win
