// UTF-8 inside, UTF-16 only at Windows calls.
#pragma once

#include <string>
#include <string_view>

namespace orvik {

// Ill-formed input becomes U+FFFD, one replacement per bad sequence.
std::u16string toUtf16(std::string_view utf8);
std::string fromUtf16(std::u16string_view utf16);
bool validUtf8(std::string_view text);

#ifdef _WIN32
// Windows' wchar_t is a UTF-16 code unit.
inline std::wstring toWide(std::string_view utf8) {
  std::u16string s = toUtf16(utf8);
  return std::wstring(s.begin(), s.end());
}
inline std::string fromWide(std::wstring_view w) {
  return fromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}
#endif

}  // namespace orvik
