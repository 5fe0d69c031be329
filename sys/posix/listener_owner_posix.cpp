#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "sys/listener_owner.h"

namespace orvik::sys {

Result<std::string> processImagePath(uint32_t pid) {
  std::string link = format("/proc/%d/exe", static_cast<int64_t>(pid));
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return fail(format("%s: %s", link, std::strerror(errno)));
  if (static_cast<size_t>(n) >= buf.size()) return fail(format("%s: path too long", link));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace orvik::sys
