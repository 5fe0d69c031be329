#include <windows.h>

#include <filesystem>
#include <system_error>

#include "layout/platform.h"
#include "base/format.h"
#include "base/utf.h"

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

std::string defaultProgramFiles() { return "C:\\Program Files"; }
std::string defaultProgramData() { return "C:\\ProgramData"; }
std::string defaultLocalAppData() { return ""; }
std::string defaultPublic() { return ""; }

}  // namespace orvik::layout
