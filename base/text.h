// Small text helpers shared by every package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvik {

// ASCII lower case; other bytes (UTF-8 sequences) unchanged.
std::string toLower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
std::string_view trimSpace(std::string_view s);
std::vector<std::string_view> split(std::string_view s, char sep);
bool startsWithFold(std::string_view s, std::string_view prefix);

// The file name of a path (after the last '/' or '\\').
std::string_view baseName(std::string_view path);

}  // namespace orvik
