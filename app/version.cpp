#include "app/version.h"

#include <array>
#include <cstdint>

#include "base/text.h"

namespace orvik::app {

namespace {

int64_t leadingNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f')) i++;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
    if (v < (INT64_MAX - 9) / 10) v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

std::array<int64_t, 3> parts(std::string_view v) {
  std::array<int64_t, 3> out{};
  auto fields = split(v, '.');
  for (size_t i = 0; i < out.size() && i < fields.size(); i++) out[i] = leadingNumber(fields[i]);
  return out;
}

}  // namespace

bool versionLess(std::string_view a, std::string_view b) {
  auto pa = parts(a), pb = parts(b);
  for (size_t i = 0; i < pa.size(); i++) {
    if (pa[i] != pb[i]) return pa[i] < pb[i];
  }
  return false;
}

}  // namespace orvik::app
