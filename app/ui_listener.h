// Whose program listens on the UI port. Any account can bind 127.0.0.1:51888 first; a start that
// handed such a squatter the window's address would give it the token (and a page of its own to
// show, a fake sign-in). So before anything is handed over, the listener must be the installed
// program in Program Files, found by the owner of the listening socket and its image path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvik::app {

// What the user sees when another program holds the port; followed by what it is.
inline constexpr std::string_view kErrPortNotOurs = "پورت 127.0.0.1:51888 دست یه برنامه دیگه است، نه اورویک لین؛ پنجره باز نشد: ";

// Every process listening on 127.0.0.1:`port` runs `program` (default: the installed program
// file); otherwise an error naming the first that does not, or why none could be told.
Result<> checkUiListener(uint16_t port, const std::string& program);
Result<> checkUiListener(uint16_t port);

}  // namespace orvik::app
