// A std::filesystem path from our UTF-8 text: MinGW's narrow constructor would read the bytes in
// the ANSI code page, so Windows goes through UTF-16.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/utf.h"

namespace orvik::layout {

inline std::filesystem::path fsPath(std::string_view utf8) {
#ifdef _WIN32
  return std::filesystem::path(toWide(utf8));
#else
  return std::filesystem::path(std::string(utf8));
#endif
}

inline std::string utf8Path(const std::filesystem::path& p) {
#ifdef _WIN32
  return fromWide(p.native());
#else
  return p.native();
#endif
}

}  // namespace orvik::layout
