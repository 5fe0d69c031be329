#include "sys/win/win_error.h"

#include <windows.h>

#include "base/format.h"
#include "base/text.h"
#include "base/utf.h"

namespace orvik::sys::win {

std::string errorText(uint32_t code) {
  wchar_t buf[512];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                           sizeof(buf) / sizeof(buf[0]), nullptr);
  if (n == 0) return format("Windows error %d", code);
  return std::string(trimSpace(fromWide(std::wstring_view(buf, n))));
}

}  // namespace orvik::sys::win
