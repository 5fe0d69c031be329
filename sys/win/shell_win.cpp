// Message boxes, the Administrator test and elevated starts, bound by name from user32 and shell32.
#include <windows.h>
#include <shellapi.h>

#include <cstddef>

#include "base/format.h"
#include "base/utf.h"
#include "layout/layout.h"
#include "sys/shell.h"
#include "sys/win/shell_win.h"
#include "sys/win/system_dll.h"
#include "sys/win/win_error.h"

namespace orvik::sys {

namespace {

// SHELLEXECUTEINFOW in the Windows layout.
struct shellExecuteInfo {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCWSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  HANDLE hIconOrMonitor;
  HANDLE hProcess;
};
static_assert(sizeof(shellExecuteInfo) == sizeof(SHELLEXECUTEINFOW));
static_assert(offsetof(shellExecuteInfo, hProcess) == offsetof(SHELLEXECUTEINFOW, hProcess));

constexpr ULONG kSeeMaskNoCloseProcess = 0x40;

using IsUserAnAdminFn = BOOL WINAPI();
using MessageBoxWFn = int WINAPI(HWND, LPCWSTR, LPCWSTR, UINT);
using ShellExecuteWFn = HINSTANCE WINAPI(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
using ShellExecuteExWFn = BOOL WINAPI(shellExecuteInfo*);

win::SystemFunc<IsUserAnAdminFn> isUserAnAdmin(L"shell32.dll", "IsUserAnAdmin");
win::SystemFunc<MessageBoxWFn> messageBoxW(L"user32.dll", "MessageBoxW");
win::SystemFunc<ShellExecuteWFn> shellExecuteW(L"shell32.dll", "ShellExecuteW");
win::SystemFunc<ShellExecuteExWFn> shellExecuteExW(L"shell32.dll", "ShellExecuteExW");

// A text with a zero character cannot be handed over; it goes as a null pointer.
struct WideArg {
  explicit WideArg(std::string_view s) : ok(s.find('\0') == std::string_view::npos), w(ok ? toWide(s) : L"") {}
  LPCWSTR get() const { return ok ? w.c_str() : nullptr; }
  bool ok;
  std::wstring w;
};

std::wstring ownProgram() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

bool isAdmin() {
  IsUserAnAdminFn* f = isUserAnAdmin.get();
  return f && f() != 0;
}

int messageBox(std::string_view text, std::string_view title, uint32_t flags) {
  MessageBoxWFn* f = messageBoxW.get();
  if (!f) return 0;
  WideArg t(text), ti(title);
  return f(nullptr, t.get(), ti.get(), flags);
}

Result<> runElevated(std::string_view program, std::string_view params) {
  ShellExecuteWFn* f = shellExecuteW.get();
  if (!f) return fail("ShellExecuteW: not available");
  WideArg prog(program), par(params);
  auto rc = reinterpret_cast<intptr_t>(f(nullptr, L"runas", prog.get(), par.get(), nullptr, 1));
  if (rc > 32) return {};
  return fail(format("ShellExecute %d", static_cast<int64_t>(rc)));
}

Result<uint32_t> runElevatedWait(std::string_view params) {
  ShellExecuteExWFn* f = shellExecuteExW.get();
  if (!f) return fail("ShellExecuteExW: not available");
  std::wstring self = ownProgram();
  WideArg par(params);
  shellExecuteInfo info{};
  info.cbSize = sizeof info;
  info.fMask = kSeeMaskNoCloseProcess;
  info.lpVerb = L"runas";
  info.lpFile = self.c_str();
  info.lpParameters = par.get();
  info.nShow = 0;
  if (!f(&info)) return fail(win::errorText(GetLastError()));
  Result<uint32_t> code = win::waitExitCode(info.hProcess);
  if (info.hProcess) CloseHandle(info.hProcess);
  return code;
}

namespace win {

Result<uint32_t> waitExitCode(HANDLE process) {
  // Without a handle nothing says the copy ran, let alone succeeded.
  if (!process) return fail("ShellExecuteExW: no process to wait for");
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) return fail(errorf("wait: %w", Error(errorText(GetLastError()))));
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return fail(errorf("exit code: %w", Error(errorText(GetLastError()))));
  return static_cast<uint32_t>(code);
}

}  // namespace win

std::vector<std::string> windowCandidates() {
  // The known folders: the elevated client starts what it finds there.
  const std::string tail = "\\Microsoft\\Edge\\Application\\msedge.exe";
  return {layout::machineFolder(layout::MachineFolder::ProgramFilesX86) + tail,
          layout::machineFolder(layout::MachineFolder::ProgramFiles) + tail};
}

std::vector<std::string> platformWindowArgs() { return {}; }

bool fileExists(const std::string& path) {
  DWORD a = GetFileAttributesW(toWide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace orvik::sys
