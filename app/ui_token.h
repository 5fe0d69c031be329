// The UI token: every API request of the page carries it; ui.token lets a later start open the
// window of the running instance. The token never reaches a log or an error text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/held_dir.h"

namespace orvik::app {

inline constexpr size_t kTokenLength = 32;

// 32 lower-case hexadecimal characters from 16 cryptographic random bytes.
std::string newToken();
// Whether `t` has that form.
bool isToken(std::string_view t);

// Writes the token to a file made anew at `path`, private to the user (0600): what stood there,
// a link included, is removed rather than written through.
Result<> writeTokenFile(const std::string& path, const std::string& token);

// The serving instance's ui.token in its state folder, which the account it serves reads (Linux:
// 0640 in the folder of the account's group; Windows: the folder's access list).
Result<> writeServedToken(const std::string& path, const std::string& token);

// The file's content, unchanged: the file itself only (no link, one name).
Result<std::string> readTokenFile(const std::string& path);

// The token an unelevated starter left in its data directory for the elevated instance: read
// through the held folder, from the file itself (no link, one name), and only when it has the
// token's form.
Result<std::string> readHandedToken(const sys::HeldDir& dir);

}  // namespace orvik::app
