#include <io.h>

#include <cerrno>

#include "app/log_stream.h"
#include "app/settings_file.h"

namespace orvik::app {

std::FILE* openLogStream(const std::string& path, uint64_t cutAbove) {
  int fd = openOwnFile(path, true);
  if (fd < 0) return nullptr;
  const int64_t size = _filelengthi64(fd);
  const bool ok = size >= 0 && (static_cast<uint64_t>(size) <= cutAbove || _chsize_s(fd, 0) == 0);
  std::FILE* f = ok ? _fdopen(fd, "ab") : nullptr;
  if (!f) {
    int err = errno;
    _close(fd);
    errno = err;
  }
  return f;
}

}  // namespace orvik::app
