#include "app/panel_address.h"

#include <charconv>

#include "base/text.h"

namespace orvik::app {

const Error ErrPanelNotHttps("آدرس سرور باید با https:// شروع بشه");

namespace {

// The host of an absolute URL: after "scheme://" and any user part, before the port, path,
// query or fragment; an IPv6 literal keeps its brackets.
std::string_view hostOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view auth = url.substr(scheme + 3);
  auth = auth.substr(0, auth.find_first_of("/?#\\"));
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (auth.starts_with("[")) {
    auto close = auth.find(']');
    return close == std::string_view::npos ? std::string_view() : auth.substr(0, close + 1);
  }
  return auth.substr(0, auth.find(':'));
}

bool loopbackIPv4(std::string_view h) {
  unsigned v[4];
  for (int i = 0; i < 4; i++) {
    auto dot = h.find('.');
    if ((i < 3) == (dot == std::string_view::npos)) return false;  // exactly four parts
    std::string_view p = h.substr(0, dot);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v[i]);
    if (p.empty() || p.size() > 3 || ec != std::errc() || end != p.data() + p.size() || v[i] > 255) return false;
    h.remove_prefix(i < 3 ? dot + 1 : h.size());
  }
  return v[0] == 127;
}

}  // namespace

bool loopbackURL(std::string_view url) {
  std::string h = toLower(hostOf(url));
  return h == "localhost" || h == "[::1]" || loopbackIPv4(h);
}

Result<> checkPanelAddress(std::string_view base) {
  if (startsWithFold(base, "https://") && !hostOf(base).empty()) return {};
  if (startsWithFold(base, "http://") && loopbackURL(base)) return {};
  return fail(ErrPanelNotHttps);
}

}  // namespace orvik::app
