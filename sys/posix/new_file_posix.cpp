#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "sys/new_file.h"
#include "sys/posix/posix_error.h"

namespace orvik::sys {

Result<> writeNewFile(const std::string& path, std::span<const uint8_t> bytes, NewFileAccess access) {
  const mode_t mode = access == NewFileAccess::Private      ? 0600
                      : access == NewFileAccess::GroupReads ? 0640
                      : access == NewFileAccess::Program    ? 0755
                                                            : 0644;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(posix::errnoErrorf(errno, "create %s", path));
  size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return fail(posix::errnoErrorf(err, "write %s", path));
  }
  return {};
}

}  // namespace orvik::sys
