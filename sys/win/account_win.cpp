// Accounts from the system: the process token (advapi32), the session's user (wtsapi32) and the
// profile list (HKLM). Everything is bound by name; wtsapi32 is no KnownDLL, so it is loaded from
// the system folder only.
#include <windows.h>

#include "base/format.h"
#include "base/utf.h"
#include "sys/account.h"
#include "sys/win/system_dll.h"
#include "sys/win/win_error.h"

namespace orvik::sys {

namespace {

using OpenProcessTokenFn = BOOL WINAPI(HANDLE, DWORD, HANDLE*);
using GetTokenInformationFn = BOOL WINAPI(HANDLE, int, void*, DWORD, DWORD*);
using ConvertSidToStringSidWFn = BOOL WINAPI(void*, wchar_t**);
using LookupAccountSidWFn = BOOL WINAPI(const wchar_t*, void*, wchar_t*, DWORD*, wchar_t*, DWORD*, int*);
using LookupAccountNameWFn = BOOL WINAPI(const wchar_t*, const wchar_t*, void*, DWORD*, wchar_t*, DWORD*, int*);
using RegGetValueWFn = LONG WINAPI(HKEY, const wchar_t*, const wchar_t*, DWORD, DWORD*, void*, DWORD*);
using WTSQuerySessionInformationWFn = BOOL WINAPI(HANDLE, DWORD, int, wchar_t**, DWORD*);
using WTSFreeMemoryFn = void WINAPI(void*);
using GetShellWindowFn = HWND WINAPI();
using GetWindowThreadProcessIdFn = DWORD WINAPI(HWND, DWORD*);

win::SystemFunc<OpenProcessTokenFn> openProcessToken(L"advapi32.dll", "OpenProcessToken");
win::SystemFunc<GetTokenInformationFn> getTokenInformation(L"advapi32.dll", "GetTokenInformation");
win::SystemFunc<ConvertSidToStringSidWFn> convertSidToStringSidW(L"advapi32.dll", "ConvertSidToStringSidW");
win::SystemFunc<LookupAccountSidWFn> lookupAccountSidW(L"advapi32.dll", "LookupAccountSidW");
win::SystemFunc<LookupAccountNameWFn> lookupAccountNameW(L"advapi32.dll", "LookupAccountNameW");
win::SystemFunc<RegGetValueWFn> regGetValueW(L"advapi32.dll", "RegGetValueW");
win::SystemFunc<WTSQuerySessionInformationWFn> wtsQuerySessionInformationW(L"wtsapi32.dll",
                                                                           "WTSQuerySessionInformationW");
win::SystemFunc<WTSFreeMemoryFn> wtsFreeMemory(L"wtsapi32.dll", "WTSFreeMemory");
win::SystemFunc<GetShellWindowFn> getShellWindow(L"user32.dll", "GetShellWindow");
win::SystemFunc<GetWindowThreadProcessIdFn> getWindowThreadProcessId(L"user32.dll", "GetWindowThreadProcessId");

constexpr DWORD kTokenQuery = 0x0008;
constexpr DWORD kProcessQueryLimitedInformation = 0x1000;
constexpr int kTokenUser = 1;              // TOKEN_INFORMATION_CLASS TokenUser
constexpr int kTokenElevation = 20;        // TOKEN_INFORMATION_CLASS TokenElevation
constexpr int kWtsUserName = 5;            // WTS_INFO_CLASS WTSUserName
constexpr int kWtsDomainName = 7;          // WTS_INFO_CLASS WTSDomainName
constexpr DWORD kWtsCurrentSession = 0xFFFFFFFF;
constexpr DWORD kRrfRtRegSz = 0x00000002, kRrfRtRegExpandSz = 0x00000004, kRrfNoExpand = 0x10000000;

Failure missing(const char* fn) { return fail(format("%s: not available", fn)); }
Failure lastError(const char* fn) { return fail(format("%s: %s", fn, win::errorText(GetLastError()))); }

Result<std::string> sidText(void* sid) {
  auto* conv = convertSidToStringSidW.get();
  if (!conv) return missing("ConvertSidToStringSidW");
  wchar_t* text = nullptr;
  if (!conv(sid, &text)) return lastError("ConvertSidToStringSidW");
  std::string out = fromWide(text);
  LocalFree(text);
  return out;
}

// "DOMAIN\name" of a SID.
Result<std::string> sidName(void* sid) {
  auto* look = lookupAccountSidW.get();
  if (!look) return missing("LookupAccountSidW");
  wchar_t name[256], domain[256];
  DWORD nn = 256, dn = 256;
  int use = 0;
  if (!look(nullptr, sid, name, &nn, domain, &dn, &use)) return lastError("LookupAccountSidW");
  return fromWide(domain) + "\\" + fromWide(name);
}

std::wstring sessionText(int what) {
  auto* query = wtsQuerySessionInformationW.get();
  auto* release = wtsFreeMemory.get();
  if (!query || !release) return L"";
  wchar_t* buf = nullptr;
  DWORD bytes = 0;
  if (!query(nullptr, kWtsCurrentSession, what, &buf, &bytes) || !buf) return L"";
  std::wstring out(buf);
  release(buf);
  return out;
}

}  // namespace

// The account of the token of the process open as `process`.
static Result<Account> accountOfProcess(HANDLE process) {
  auto* open = openProcessToken.get();
  auto* info = getTokenInformation.get();
  if (!open || !info) return missing("OpenProcessToken");
  HANDLE token = nullptr;
  if (!open(process, kTokenQuery, &token)) return lastError("OpenProcessToken");
  alignas(8) unsigned char buf[512];  // TOKEN_USER: a SID_AND_ATTRIBUTES and the SID (at most 68 bytes)
  DWORD n = 0;
  BOOL ok = info(token, kTokenUser, buf, sizeof buf, &n);
  DWORD err = GetLastError();
  CloseHandle(token);
  if (!ok) return fail(format("GetTokenInformation: %s", win::errorText(err)));
  void* sid = *reinterpret_cast<void**>(buf);  // TOKEN_USER.User.Sid
  auto id = sidText(sid);
  if (!id) return fail(id.error());
  auto name = sidName(sid);
  return Account{*id, name ? *name : *id};
}

// The account of the session's shell (the desktop's Explorer): its token names the user by SID,
// with no name to look up on the way.
static Result<Account> shellAccount() {
  auto* shell = getShellWindow.get();
  auto* owner = getWindowThreadProcessId.get();
  if (!shell || !owner) return missing("GetShellWindow");
  HWND w = shell();
  if (!w) return fail("session: no shell window");
  DWORD pid = 0;
  if (!owner(w, &pid) || pid == 0) return lastError("GetWindowThreadProcessId");
  HANDLE p = OpenProcess(kProcessQueryLimitedInformation, FALSE, pid);
  if (!p) return lastError("OpenProcess");
  Result<Account> a = accountOfProcess(p);
  CloseHandle(p);
  return a;
}

// The session's user by name, then its SID: where there is no shell (a session without a
// desktop); fails without Remote Desktop Services, or with 1332 where the name is not found.
static Result<Account> sessionAccountByName() {
  std::wstring user = sessionText(kWtsUserName), domain = sessionText(kWtsDomainName);
  if (user.empty()) return fail("session: no user is logged on");
  std::wstring full = domain.empty() ? user : domain + L"\\" + user;
  auto* look = lookupAccountNameW.get();
  if (!look) return missing("LookupAccountNameW");
  alignas(8) unsigned char sid[SECURITY_MAX_SID_SIZE];
  wchar_t dom[256];
  DWORD sn = sizeof sid, dn = 256;
  int use = 0;
  if (!look(nullptr, full.c_str(), sid, &sn, dom, &dn, &use)) return lastError("LookupAccountNameW");
  auto id = sidText(sid);
  if (!id) return fail(id.error());
  auto name = sidName(sid);
  return Account{*id, name ? *name : fromWide(full)};
}

Result<std::string> profileDir(std::string_view id) {
  if (!isAccountId(id)) return fail("profile: not an account id");
  auto* get = regGetValueW.get();
  if (!get) return missing("RegGetValueW");
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + toWide(id);
  wchar_t buf[MAX_PATH * 2];
  DWORD bytes = sizeof buf;
  // Unexpanded: the expansion would use this process's environment.
  LONG rc = get(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath", kRrfRtRegSz | kRrfRtRegExpandSz | kRrfNoExpand,
                nullptr, buf, &bytes);
  if (rc != ERROR_SUCCESS) return fail(format("profile %s: %s", id, win::errorText(static_cast<uint32_t>(rc))));
  std::wstring path(buf, bytes / sizeof(wchar_t));
  while (!path.empty() && path.back() == L'\0') path.pop_back();
  // The one variable profile paths use, from the system folder rather than the environment.
  const std::wstring drive = L"%SystemDrive%";
  if (path.size() >= drive.size() && CompareStringOrdinal(path.c_str(), static_cast<int>(drive.size()), drive.c_str(),
                                                          static_cast<int>(drive.size()), TRUE) == CSTR_EQUAL) {
    wchar_t sys[MAX_PATH];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    if (n < 2 || n >= MAX_PATH) return lastError("GetSystemDirectoryW");
    path = std::wstring(sys, 2) + path.substr(drive.size());
  }
  if (path.find(L'%') != std::wstring::npos || path.size() < 3) return fail(format("profile %s: unusable path", id));
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return fromWide(path);
}

Result<Account> processAccount() { return accountOfProcess(GetCurrentProcess()); }

Result<Account> processAccountOf(uint32_t pid) {
  HANDLE p = OpenProcess(kProcessQueryLimitedInformation, FALSE, pid);
  if (!p) return lastError("OpenProcess");
  Result<Account> a = accountOfProcess(p);
  CloseHandle(p);
  return a;
}

Result<bool> processElevated(uint32_t pid) {
  auto* open = openProcessToken.get();
  auto* info = getTokenInformation.get();
  if (!open || !info) return missing("OpenProcessToken");
  HANDLE p = OpenProcess(kProcessQueryLimitedInformation, FALSE, pid);
  if (!p) return lastError("OpenProcess");
  HANDLE token = nullptr;
  BOOL opened = open(p, kTokenQuery, &token);
  CloseHandle(p);
  if (!opened) return lastError("OpenProcessToken");
  DWORD elevated = 0, got = 0;
  BOOL ok = info(token, kTokenElevation, &elevated, sizeof elevated, &got);
  CloseHandle(token);
  if (!ok) return lastError("GetTokenInformation");
  return elevated != 0;
}

Result<Account> sessionAccount() {
  Result<Account> a = shellAccount();
  if (a) return a;
  Result<Account> byName = sessionAccountByName();
  if (byName) return byName;
  return fail(errorf("%s; %w", a.error().text(), byName.error()));
}

bool isAccountId(std::string_view id) {
  if (!id.starts_with("S-1-") || id.size() > 184) return false;
  std::string_view rest = id.substr(4);
  bool digit = false;
  for (char c : rest) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '-' && digit) {
      digit = false;
    } else {
      return false;
    }
  }
  return digit;
}

}  // namespace orvik::sys
