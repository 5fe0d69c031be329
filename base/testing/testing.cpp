#include "base/testing/testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "base/utf.h"
#else
#include <unistd.h>
#endif

namespace orvik::testing {

std::string vectorPath(const std::string& name) {
#ifdef _WIN32
  // Wine maps the Linux root to drive Z:.
  return std::string("Z:") + ORVIK_VECTORS_DIR + "/" + name;
#else
  return std::string(ORVIK_VECTORS_DIR) + "/" + name;
#endif
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

#ifndef _WIN32
std::string makeDirLink(const std::string& link, const std::string& target) {
  return ::symlink(target.c_str(), link.c_str()) == 0 ? "" : std::string("symlink: ") + std::strerror(errno);
}
std::string makeFileLink(const std::string& link, const std::string& target) { return makeDirLink(link, target); }
void removeLink(const std::string& link) { ::unlink(link.c_str()); }
bool underWine() { return false; }
#endif

bool isRoot() {
#ifdef _WIN32
  return false;
#else
  return geteuid() == 0;
#endif
}

#ifdef _WIN32
std::string makeJunction(const std::string& link, const std::string& target);

namespace {

std::string lastErrorText() {
  DWORD code = GetLastError();
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? fromWide(std::wstring_view(buf, n)) : "";
  if (buf) LocalFree(buf);
  return "error " + std::to_string(code) + " " + text;
}

using UnixNameFn = char* CDECL(LPCWSTR);
UnixNameFn* wineUnixName() {
  return reinterpret_cast<UnixNameFn*>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}

// Runs a Unix tool (Wine starts Unix programs too) on the Unix names of `paths`.
std::string wineUnixTool(const wchar_t* tool, const std::wstring& args, std::initializer_list<std::string> paths) {
  UnixNameFn* unixName = wineUnixName();
  if (!unixName) return "not under Wine";
  std::wstring line = std::wstring(tool) + L" " + args;
  for (const std::string& p : paths) {
    // The folder's Unix name and the last part as it is: Wine resolves a link in the last part.
    size_t cut = p.find_last_of('\\');
    char* u = cut == std::string::npos ? nullptr : unixName(toWide(p.substr(0, cut)).c_str());
    if (!u) return "no Unix name for " + p;
    line += L" \"" + toWide(u) + L"/" + toWide(p.substr(cut + 1)) + L"\"";
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring exe = std::wstring(L"Z:\\bin\\") + tool;
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return "CreateProcessW: " + lastErrorText();
  }
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return "";
}

std::string wineLink(const std::string& link, const std::string& target) {
  if (std::string why = wineUnixTool(L"ln", L"-s", {target, link}); !why.empty()) return why;
  // Wine does not wait for a Unix program's end: look for the link a while.
  for (int i = 0; i < 500; i++) {
    DWORD attrs = GetFileAttributesW(toWide(link).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return "";
    Sleep(10);
  }
  return "ln made no reparse point";
}

}  // namespace

bool underWine() { return wineUnixName() != nullptr; }

std::string makeDirLink(const std::string& link, const std::string& target) {
  return underWine() ? wineLink(link, target) : makeJunction(link, target);
}

std::string makeFileLink(const std::string& link, const std::string& target) {
  // Wine deletes a file link's target instead of the link: no file links there.
  if (underWine()) return "Wine deletes through file links";
  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (CreateSymbolicLinkW(toWide(link).c_str(), toWide(target).c_str(), 0x2)) return "";
  return "CreateSymbolicLinkW: " + lastErrorText();
}

void removeLink(const std::string& link) {
  if (underWine()) {
    wineUnixTool(L"rm", L"-f", {link});
    for (int i = 0; i < 500 && GetFileAttributesW(toWide(link).c_str()) != INVALID_FILE_ATTRIBUTES; i++) Sleep(10);
    return;
  }
  std::wstring l = toWide(link);
  if (!RemoveDirectoryW(l.c_str())) DeleteFileW(l.c_str());
}

// A junction: an empty folder given a mount-point reparse record that names the target.
std::string makeJunction(const std::string& link, const std::string& target) {
  std::wstring l = toWide(link), t = toWide(target);
  if (!CreateDirectoryW(l.c_str(), nullptr)) return "CreateDirectoryW: " + lastErrorText();
  std::wstring sub = L"\\??\\" + t;
  std::vector<uint8_t> buf(20 + (sub.size() + 1 + t.size() + 1) * 2);
  auto put16 = [&](size_t at, size_t v) {
    buf[at] = static_cast<uint8_t>(v);
    buf[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  const uint32_t tag = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT
  for (int i = 0; i < 4; i++) buf[i] = static_cast<uint8_t>(tag >> (8 * i));
  put16(4, buf.size() - 8);          // ReparseDataLength
  put16(8, 0);                       // SubstituteNameOffset
  put16(10, sub.size() * 2);         // SubstituteNameLength
  put16(12, (sub.size() + 1) * 2);   // PrintNameOffset
  put16(14, t.size() * 2);           // PrintNameLength
  std::memcpy(buf.data() + 16, sub.data(), sub.size() * 2);
  std::memcpy(buf.data() + 16 + (sub.size() + 1) * 2, t.data(), t.size() * 2);
  HANDLE h = CreateFileW(l.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "CreateFileW: " + lastErrorText();
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, 0x000900A4 /* FSCTL_SET_REPARSE_POINT */, buf.data(), static_cast<DWORD>(buf.size()),
                            nullptr, 0, &got, nullptr);
  std::string why = ok ? "" : "FSCTL_SET_REPARSE_POINT: " + lastErrorText();
  CloseHandle(h);
  if (!ok) RemoveDirectoryW(l.c_str());
  return why;
}

namespace {

std::string_view resourceBytes(HMODULE mod, LPCWSTR type) {
  HRSRC r = FindResourceW(mod, MAKEINTRESOURCEW(1), type);
  if (!r) return {};
  HGLOBAL g = LoadResource(mod, r);
  const void* p = g ? LockResource(g) : nullptr;
  return p ? std::string_view(static_cast<const char*>(p), SizeofResource(mod, r)) : std::string_view();
}

// The value of one String entry of a VS_VERSIONINFO block: after the key's terminating zero, the
// value starts at the next 32-bit boundary of the block.
std::string versionString(std::string_view block, std::u16string_view key) {
  std::string_view k(reinterpret_cast<const char*>(key.data()), key.size() * 2);
  size_t at = block.find(k);
  if (at == std::string_view::npos || at % 2 != 0) return "";
  size_t v = (at + k.size() + 2 + 3) & ~size_t{3};
  std::u16string out;
  for (; v + 1 < block.size(); v += 2) {
    char16_t c = static_cast<char16_t>(static_cast<uint8_t>(block[v]) | (static_cast<uint8_t>(block[v + 1]) << 8));
    if (c == 0) break;
    out += c;
  }
  return fromUtf16(out);
}

}  // namespace

ProgramResources programResources(const std::string& exePath) {
  ProgramResources out;
  HMODULE mod = LoadLibraryExW(toWide(exePath).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  EXPECT_NE(mod, nullptr) << "cannot read the resources of " << exePath;
  if (!mod) return out;
  out.manifest = std::string(resourceBytes(mod, MAKEINTRESOURCEW(24)));
  out.productVersion = versionString(resourceBytes(mod, MAKEINTRESOURCEW(16)), u"ProductVersion");
  FreeLibrary(mod);
  return out;
}
#endif

}  // namespace orvik::testing
