// The one logger. Lines are "YYYY/MM/DD HH:MM:SS message" in local time. Diagnostics only:
// secrets (access key, private keys, UI token) never reach it.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace orvik::log {

// Where lines go: a file (not closed by the logger) or, in tests, a function. Default: stderr.
void setOutput(std::FILE* f);
void setSink(std::function<void(std::string_view line)> sink);

// Writes one line: the prefix, the message, a newline.
void line(std::string_view message);

// "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string prefix();

template <class... A>
void logf(std::string_view fmt, const A&... args) {
  line(format(fmt, args...));
}

}  // namespace orvik::log
