#include "app/panel_address.h"

#include <charconv>
#include <optional>

#include "base/text.h"
#include "sys/machine_policy.h"

#ifndef ORVIK_PANEL_ORIGINS
#define ORVIK_PANEL_ORIGINS "https://panel.orviklane.com"
#endif

namespace orvik::app {

const Error ErrPanelNotAllowed("این آدرس سرور جزو سرورهای اورویک لین نیست");

namespace {

struct Parts {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 literal keeps its brackets
  std::string port;    // "" for the scheme's default
};

// The parts of an absolute http(s) URL's origin, or nothing.
std::optional<Parts> partsOf(std::string_view url) {
  Parts p;
  if (startsWithFold(url, "https://")) {
    p.scheme = "https";
  } else if (startsWithFold(url, "http://")) {
    p.scheme = "http";
  } else {
    return std::nullopt;
  }
  std::string_view auth = url.substr(p.scheme.size() + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auth.empty() || auth.find_first_of("@\\") != std::string_view::npos) return std::nullopt;
  std::string_view host = auth, port;
  if (auth.starts_with("[")) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = auth.substr(0, close + 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else if (auto colon = auth.find(':'); colon != std::string_view::npos) {
    host = auth.substr(0, colon);
    port = auth.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  if (port.size() > 5) return std::nullopt;
  p.host = toLower(host);
  if ((p.scheme == "https" && port == "443") || (p.scheme == "http" && port == "80")) port = {};
  p.port = std::string(port);
  return p;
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

bool loopbackHost(const std::string& h) { return h == "localhost" || h == "[::1]" || loopbackIPv4(h); }

}  // namespace

const std::vector<std::string>& builtInPanels() {
  static const std::vector<std::string> origins = [] {
    std::vector<std::string> out;
    for (const std::string& o : sys::policyOrigins(ORVIK_PANEL_ORIGINS)) {
      if (std::string n = panelOrigin(o); !n.empty()) out.push_back(n);
    }
    return out;
  }();
  return origins;
}

bool loopbackPanelsAllowed() {
#ifdef ORVIK_TEST_PANELS
  return true;
#else
  return false;
#endif
}

bool loopbackURL(std::string_view url) {
  auto p = partsOf(url);
  return p && loopbackHost(p->host);
}

std::string panelOrigin(std::string_view base) {
  auto p = partsOf(base);
  if (!p) return {};
  return p->scheme + "://" + p->host + (p->port.empty() ? "" : ":" + p->port);
}

Result<> checkPanelAddressAmong(std::string_view base, const std::vector<std::string>& machine) {
  std::string origin = panelOrigin(base);
  if (origin.empty()) return fail(ErrPanelNotAllowed);
  for (const std::string& o : builtInPanels()) {
    if (o == origin) return {};
  }
  for (const std::string& o : machine) {
    // An administrator's entry names an https origin; anything else in it is ignored.
    if (o.size() > 8 && startsWithFold(o, "https://") && panelOrigin(o) == origin) return {};
  }
  if (loopbackPanelsAllowed() && loopbackURL(base)) return {};
  return fail(ErrPanelNotAllowed);
}

Result<> checkPanelAddress(std::string_view base) {
  // Refused before the machine policy is read: a test build's loopback and the build's own.
  if (checkPanelAddressAmong(base, {})) return {};
  return checkPanelAddressAmong(base, sys::machinePanelOrigins());
}

}  // namespace orvik::app
