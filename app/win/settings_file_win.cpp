#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>

#include "app/settings_file.h"
#include "base/utf.h"

namespace orvik::app {

bool replaceFile(const std::string& path, std::string_view bytes) {
  std::wstring target = toWide(path);
  std::wstring tmp = target + L".tmp";
  DeleteFileW(tmp.c_str());  // a link is removed itself, never followed
  // CREATE_NEW fails on any name that exists, a link included.
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
    if (!WriteFile(h, bytes.data() + done, want, &n, nullptr) || n == 0) ok = false;
    done += n;
  }
  ok = ok && FlushFileBuffers(h);
  ok = CloseHandle(h) && ok;
  ok = ok && MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) DeleteFileW(tmp.c_str());
  return ok;
}

int openOwnFile(const std::string& path, bool append) {
  HANDLE h = CreateFileW(toWide(path).c_str(), append ? GENERIC_WRITE : GENERIC_READ,
                         append ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : FILE_SHARE_READ, nullptr,
                         append ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = GetLastError() == ERROR_FILE_NOT_FOUND ? ENOENT : EACCES;
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || info.nNumberOfLinks != 1) {
    CloseHandle(h);
    errno = ELOOP;
    return -1;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), append ? _O_APPEND | _O_BINARY : _O_RDONLY | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

std::optional<std::string> readOwnFile(const std::string& path) {
  int fd = openOwnFile(path, false);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    int n = _read(fd, buf, sizeof buf);
    if (n < 0) {
      _close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  _close(fd);
  return out;
}

}  // namespace orvik::app
