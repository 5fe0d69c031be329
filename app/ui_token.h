// The UI token: every API request of the page carries it; ui.token lets a later start open the
// window of the running instance. The token never reaches a log or an error text.
#pragma once

#include <string>

#include "base/error.h"

namespace orvik::app {

// 32 lower-case hexadecimal characters from 16 cryptographic random bytes.
std::string newToken();

// Writes the token to `path`, private to the user (0600), replacing what was there.
Result<> writeTokenFile(const std::string& path, const std::string& token);

// The file's content, unchanged.
Result<std::string> readTokenFile(const std::string& path);

}  // namespace orvik::app
