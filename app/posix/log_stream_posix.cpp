#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/log_stream.h"
#include "app/settings_file.h"

namespace orvik::app {

std::FILE* openLogStream(const std::string& path, uint64_t cutAbove) {
  int fd = openOwnFile(path, true);
  if (fd < 0) return nullptr;
  struct stat st{};
  const bool ok = ::fstat(fd, &st) == 0 && (static_cast<uint64_t>(st.st_size) <= cutAbove || ::ftruncate(fd, 0) == 0);
  std::FILE* f = ok ? ::fdopen(fd, "a") : nullptr;
  if (!f) {
    int err = errno;
    ::close(fd);
    errno = err;
  }
  return f;
}

}  // namespace orvik::app
