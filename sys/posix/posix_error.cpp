#include "sys/posix/posix_error.h"

#include <cstring>

namespace orvik::sys::posix {

std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r: the text, in buf or in a static string of its own, never shared state.
  return ::strerror_r(err, buf, sizeof buf);
}

Error errnoError(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += errnoText(err);
  return Error(std::move(text));
}

}  // namespace orvik::sys::posix
