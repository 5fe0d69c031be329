#include "app/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "base/format.h"
#include "base/log.h"
#include "base/utf.h"

namespace orvik::app {

namespace {

std::mutex logMu;  // guards logFile
std::FILE* logFile = nullptr;

// The log lives in the user's folder, which an elevated instance writes: the file itself is
// opened, never what a link at its name points to (no reparse point or symbolic link, one name
// only), and it is cut only once that is known.
#ifdef _WIN32
int openFd(const std::string& path, uint64_t cutAbove) {
  HANDLE h = CreateFileW(toWide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EACCES;
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || info.nNumberOfLinks != 1) {
    CloseHandle(h);
    errno = ELOOP;
    return -1;
  }
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > cutAbove) SetEndOfFile(h);  // the file pointer is at 0
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}
std::FILE* toFile(int fd) { return _fdopen(fd, "ab"); }
void closeFd(int fd) { _close(fd); }
#else
int openFd(const std::string& path, uint64_t cutAbove) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    errno = ELOOP;
    return -1;
  }
  if (static_cast<uint64_t>(st.st_size) > cutAbove && ::ftruncate(fd, 0) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}
std::FILE* toFile(int fd) { return ::fdopen(fd, "a"); }
void closeFd(int fd) { ::close(fd); }
#endif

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
