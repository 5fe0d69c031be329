#include "app/log_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "app/settings_file.h"
#include "base/format.h"
#include "base/log.h"

namespace orvik::app {

namespace {

std::mutex logMu;  // guards logFile
std::FILE* logFile = nullptr;

#ifdef _WIN32
std::FILE* toFile(int fd) { return _fdopen(fd, "ab"); }
void closeFd(int fd) { _close(fd); }
#else
std::FILE* toFile(int fd) { return ::fdopen(fd, "a"); }
void closeFd(int fd) { ::close(fd); }
#endif

// The log lives in the user's folder, which an elevated instance writes: the file itself is
// opened, never what a link at its name points to, and it is cut only once that is known.
int openFd(const std::string& path, uint64_t cutAbove) {
  int fd = openOwnFile(path, true);
  if (fd < 0) return -1;
#ifdef _WIN32
  const int64_t size = _filelengthi64(fd);
  const bool ok = size >= 0 && (static_cast<uint64_t>(size) <= cutAbove || _chsize_s(fd, 0) == 0);
#else
  struct stat st{};
  const bool ok = ::fstat(fd, &st) == 0 && (static_cast<uint64_t>(st.st_size) <= cutAbove || ::ftruncate(fd, 0) == 0);
#endif
  if (!ok) {
    int err = errno;
    closeFd(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace

Result<> openLogFile(const std::string& path) {
  int fd = openFd(path, kLogCutSize);
  if (fd < 0) {
    std::string why = std::strerror(errno);
    log::setOutput(nullptr);
    return fail(format("open %s: %s", path, why));
  }
  std::FILE* f = toFile(fd);
  if (!f) {
    closeFd(fd);
    log::setOutput(nullptr);
    return fail(format("open %s: %s", path, std::strerror(errno)));
  }
  std::lock_guard lk(logMu);
  log::setOutput(f);
  if (logFile) std::fclose(logFile);
  logFile = f;
  return {};
}

void closeLogFile() {
  std::lock_guard lk(logMu);
  log::setOutput(nullptr);
  if (logFile) std::fclose(logFile);
  logFile = nullptr;
}

}  // namespace orvik::app
