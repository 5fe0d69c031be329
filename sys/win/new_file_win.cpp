#include <windows.h>

#include <algorithm>

#include "base/format.h"
#include "base/utf.h"
#include "sys/new_file.h"
#include "sys/win/win_error.h"

namespace orvik::sys {

Result<> writeNewFile(const std::string& path, std::span<const uint8_t> bytes, NewFileAccess) {
  std::wstring w = toWide(path);
  // CREATE_NEW fails on an existing name, a link included; no sharing while it is written.
  HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(format("create %s: %s", path, win::errorText(GetLastError())));
  DWORD err = 0;
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
    if (!WriteFile(h, bytes.data() + done, want, &n, nullptr) || n == 0) {
      err = GetLastError();
      break;
    }
    done += n;
  }
  if (err == 0 && !FlushFileBuffers(h)) err = GetLastError();
  if (!CloseHandle(h) && err == 0) err = GetLastError();
  if (err != 0) {
    DeleteFileW(w.c_str());
    return fail(format("write %s: %s", path, win::errorText(err)));
  }
  return {};
}

}  // namespace orvik::sys
