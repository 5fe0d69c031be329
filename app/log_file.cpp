#include "app/log_file.h"

#include <fcntl.h>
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

#include "base/format.h"
#include "base/log.h"
#include "base/utf.h"

namespace orvik::app {

namespace {

std::mutex logMu;  // guards logFile
std::FILE* logFile = nullptr;

#ifdef _WIN32
int openFd(const std::string& path, bool truncate) {
  int flags = _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT | (truncate ? _O_TRUNC : 0);
  return _wopen(toWide(path).c_str(), flags, _S_IREAD | _S_IWRITE);
}
int64_t fileSize(const std::string& path) {
  struct _stat64 st{};
  return _wstat64(toWide(path).c_str(), &st) == 0 ? st.st_size : -1;
}
std::FILE* toFile(int fd) { return _fdopen(fd, "ab"); }
void closeFd(int fd) { _close(fd); }
#else
int openFd(const std::string& path, bool truncate) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
}
int64_t fileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}
std::FILE* toFile(int fd) { return ::fdopen(fd, "a"); }
void closeFd(int fd) { ::close(fd); }
#endif

}  // namespace

Result<> openLogFile(const std::string& path) {
  bool cut = fileSize(path) > static_cast<int64_t>(kLogCutSize);
  int fd = openFd(path, cut);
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
