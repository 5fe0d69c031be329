#include "setup/write_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base/format.h"
#include "base/utf.h"

namespace orvik::setup {

namespace {

Result<> writeOpened(int fd, const std::string& path, std::span<const uint8_t> bytes);

}  // namespace

Result<> writeFile(const std::string& path, std::span<const uint8_t> bytes, unsigned mode) {
#ifdef _WIN32
  (void)mode;
  int fd = _wopen(toWide(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
#endif
  return writeOpened(fd, path, bytes);
}

Result<> writeFreshFile(const std::string& path, std::span<const uint8_t> bytes, unsigned mode) {
#ifdef _WIN32
  (void)mode;
  const std::wstring w = toWide(path);
  (void)_wunlink(w.c_str());  // a link is removed itself, never followed
  // _O_EXCL is CREATE_NEW: it fails on any name that exists, a link included.
  int fd = _wopen(w.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  (void)::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
#endif
  return writeOpened(fd, path, bytes);
}

namespace {

Result<> writeOpened(int fd, const std::string& path, std::span<const uint8_t> bytes) {
  if (fd < 0) return fail(format("open %s: %s", path, std::strerror(errno)));
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    size_t chunk = std::min<size_t>(bytes.size() - done, 1u << 20);
#ifdef _WIN32
    int n = _write(fd, bytes.data() + done, static_cast<unsigned>(chunk));
#else
    ssize_t n = ::write(fd, bytes.data() + done, chunk);
#endif
    if (n <= 0) {
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
#ifdef _WIN32
  int rc = _close(fd);
#else
  int rc = ::close(fd);
#endif
  if (err == 0 && rc != 0) err = errno;
  if (err != 0) return fail(format("write %s: %s", path, std::strerror(err)));
  return {};
}

}  // namespace

}  // namespace orvik::setup
