#include <windows.h>

#include <filesystem>
#include <system_error>

#include "layout/platform.h"
#include "base/format.h"
#include "base/utf.h"
#include "base/win/system_dll.h"

namespace orvik::layout {

std::string getEnv(std::string_view name) {
  std::wstring wname = toWide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), v.data(), n);
  v.resize(n);
  return fromWide(v);
}

std::string systemTempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::wstring w(buf, n);
  while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  return fromWide(w);
}

Result<> createDirs(const std::string& path, unsigned) {
  std::error_code ec;
  std::filesystem::path p(toWide(path));
  std::filesystem::create_directories(p, ec);
  if (!ec && !std::filesystem::is_directory(p, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return fail(format("mkdir %s: %s", path, ec.message()));
  return {};
}

namespace {

// The known folders' identifiers (FOLDERID_*), as documented.
constexpr GUID kProgramFiles = {0x905e63b6, 0xc1bf, 0x494e, {0xb2, 0x9c, 0x65, 0xb7, 0x32, 0xd3, 0xd2, 0x1a}};
constexpr GUID kProgramFilesX86 = {0x7c5a40ef, 0xa0fb, 0x4bfc, {0x87, 0x4a, 0xc0, 0xf2, 0xe0, 0xb9, 0xfa, 0x8e}};
constexpr GUID kProgramData = {0x62ab5d82, 0xfdc1, 0x4dc3, {0xa9, 0xdd, 0x07, 0x0d, 0x1d, 0x49, 0x5d, 0x97}};
constexpr GUID kCommonPrograms = {0x0139d44e, 0x6afe, 0x49f2, {0x86, 0x90, 0x3d, 0xaf, 0xca, 0xe6, 0xff, 0xb8}};
constexpr GUID kPublicDesktop = {0xc4aa340d, 0xf20f, 0x4863, {0xaf, 0xef, 0xf8, 0x7e, 0xf2, 0xe6, 0xba, 0x25}};

using SHGetKnownFolderPathFn = HRESULT WINAPI(const GUID&, DWORD, HANDLE, PWSTR*);
using CoTaskMemFreeFn = void WINAPI(LPVOID);
win::SystemFunc<SHGetKnownFolderPathFn> shGetKnownFolderPath(L"shell32.dll", "SHGetKnownFolderPath");
win::SystemFunc<CoTaskMemFreeFn> coTaskMemFree(L"ole32.dll", "CoTaskMemFree");

std::string knownFolder(const GUID& id) {
  auto* get = shGetKnownFolderPath.get();
  if (!get) return "";
  PWSTR path = nullptr;
  HRESULT hr = get(id, 0, nullptr, &path);
  std::string out = SUCCEEDED(hr) && path ? fromWide(path) : "";
  if (path) {
    if (auto* free = coTaskMemFree.get()) free(path);
  }
  return out;
}

}  // namespace

std::string systemFolder(MachineFolder f) {
  struct Known {
    const GUID& id;
    std::string_view usual;  // where Windows keeps it unless an administrator moved it
  };
  auto pick = [f]() -> Known {
    switch (f) {
      case MachineFolder::ProgramFiles: return {kProgramFiles, "C:\\Program Files"};
      case MachineFolder::ProgramFilesX86: return {kProgramFilesX86, "C:\\Program Files (x86)"};
      case MachineFolder::ProgramData: return {kProgramData, "C:\\ProgramData"};
      case MachineFolder::CommonPrograms:
        return {kCommonPrograms, "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"};
      case MachineFolder::PublicDesktop: return {kPublicDesktop, "C:\\Users\\Public\\Desktop"};
    }
    return {kProgramData, "C:\\ProgramData"};
  };
  Known k = pick();
  std::string p = knownFolder(k.id);
  return p.empty() ? std::string(k.usual) : p;
}

std::string defaultLocalAppData() { return ""; }

bool isPlainDirectory(const std::string& path) {
  DWORD a = GetFileAttributesW(toWide(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

Result<> pinDirectory(const std::string& path) {
  // Read and write sharing only: no delete sharing, so no rename or removal while it is held.
  HANDLE h = CreateFileW(toWide(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(format("open %s: Windows error %d", path, static_cast<uint64_t>(GetLastError())));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    CloseHandle(h);
    return fail(format("%s is a link or no folder", path));
  }
  // Kept open until the process ends.
  return {};
}

bool samePathText(std::string_view a, std::string_view b) {
  auto trim = [](std::wstring w) {
    while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
    return w;
  };
  std::wstring x = trim(toWide(a)), y = trim(toWide(b));
  // Ordinal, as the file system compares names; letter case aside.
  return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace orvik::layout
