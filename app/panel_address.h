// Which panel addresses the client talks to: https only, so that the access key and what the
// panel answers (the release among it) travel encrypted to a verified host. A loopback host may
// use plain http, for local testing.
#pragma once

#include <string_view>

#include "base/error.h"

namespace orvik::app {

// "آدرس سرور باید با https:// شروع بشه": an address that is neither https nor plain http to this machine.
extern const Error ErrPanelNotHttps;

// The host is 127.0.0.0/8 (four decimal parts), "localhost" or "::1" (in brackets).
bool loopbackURL(std::string_view url);
// Fails with ErrPanelNotHttps unless the address starts with "https://" (any letter case) or is
// plain http to a loopback host.
Result<> checkPanelAddress(std::string_view base);

}  // namespace orvik::app
