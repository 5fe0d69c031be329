// Which panels the client talks to. The panel decides the servers, the keys and whether every
// account's traffic goes through the tunnel (`system_wide`), so the choice is not the user's
// settings' (anyone's process can write those) but the build's: the origins it carries
// (ORVIK_PANEL_ORIGINS, the first the default), those the machine's administrator adds through
// the machine policy (sys/machine_policy.h), and, in builds made for tests alone
// (ORVIK_TEST_PANELS), any panel on this machine's loopback (the panel simulator).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvik::app {

// "این آدرس سرور جزو سرورهای اورویک لین نیست": an address outside the lists.
extern const Error ErrPanelNotAllowed;

// The build's origins, in their order (the first is the settings' default).
const std::vector<std::string>& builtInPanels();
// Whether this is a build made for tests (loopback panels allowed).
bool loopbackPanelsAllowed();

// The host is 127.0.0.0/8 (four decimal parts), "localhost" or "::1" (in brackets).
bool loopbackURL(std::string_view url);
// "scheme://host[:port]" of an http or https address, letter case and a default port dropped;
// "" when it is no such address or its authority holds a user part or a backslash.
std::string panelOrigin(std::string_view base);

// Fails with ErrPanelNotAllowed unless the address's origin is one of the build's, one of
// `machine`, or (a test build) any http or https origin on loopback.
Result<> checkPanelAddressAmong(std::string_view base, const std::vector<std::string>& machine);
// The same with the machine policy as it stands.
Result<> checkPanelAddress(std::string_view base);

}  // namespace orvik::app
