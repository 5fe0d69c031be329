// POSIX error numbers as our errors, converted once at the boundary (sys/win/win_error.h does the
// same for Windows codes): every sys/posix file reports "<what it did>: <the system's text>".
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace orvik::sys::posix {

// The system's text for `err`, such as "No such file or directory"; safe on any thread.
std::string errnoText(int err);
// "<what>: <the system's text for err>".
Error errnoError(std::string_view what, int err = errno);
// The same with `what` formatted (base/format.h). The number comes first, so that it is read
// before the formatting, which may allocate, can change errno.
template <class... A>
Error errnoErrorf(int err, std::string_view fmt, const A&... args) {
  return errnoError(format(fmt, args...), err);
}

}  // namespace orvik::sys::posix
