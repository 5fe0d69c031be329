#include "sys/win/shell_win.h"

#include <gtest/gtest.h>

#include <string>

namespace orvik::sys::win {
namespace {

TEST(WaitExitCodeTest, NoHandleIsAnError) {
  Result<uint32_t> r = waitExitCode(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "ShellExecuteExW: no process to wait for");
}

TEST(WaitExitCodeTest, ExitCodeOfARealProcess) {
  // cmd from the system folder, ending at once with status 3.
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::wstring line = L"\"" + std::wstring(dir, n) + L"\\cmd.exe\" /c exit 3";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
  CloseHandle(pi.hThread);
  Result<uint32_t> r = waitExitCode(pi.hProcess);
  CloseHandle(pi.hProcess);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, 3u);
}

}  // namespace
}  // namespace orvik::sys::win
