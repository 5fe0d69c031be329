#include "app/ui_token.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "app/settings_file.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/secret.h"
#include "base/utf.h"
#include "wg/crypto.h"

namespace orvik::app {

namespace {

// The file is made anew: whatever stood at the name (a link planted by another process of the
// user, where an elevated instance writes into the user's folder) is removed, never followed.
#ifdef _WIN32
int openWrite(const std::string& p) {
  const std::wstring w = toWide(p);
  (void)_wunlink(w.c_str());
  // _O_EXCL is CREATE_NEW: it fails on any name that exists, a link included.
  return _wopen(w.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
int openRead(const std::string& p) { return _wopen(toWide(p).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT); }
int writeFd(int fd, const char* b, size_t n) { return _write(fd, b, static_cast<unsigned>(n)); }
int readFd(int fd, char* b, size_t n) { return _read(fd, b, static_cast<unsigned>(n)); }
int closeFd(int fd) { return _close(fd); }
int makePrivate(int) { return 0; }
#else
int openWrite(const std::string& p) {
  (void)::unlink(p.c_str());
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}
int openRead(const std::string& p) { return ::open(p.c_str(), O_RDONLY | O_CLOEXEC); }
ssize_t writeFd(int fd, const char* b, size_t n) { return ::write(fd, b, n); }
ssize_t readFd(int fd, char* b, size_t n) { return ::read(fd, b, n); }
int closeFd(int fd) { return ::close(fd); }
// A file left by an earlier run keeps its bits on O_CREAT; the token must stay private.
int makePrivate(int fd) { return ::fchmod(fd, 0600); }
#endif

Result<std::string> readAllFd(int fd, const std::string& path) {
  std::string out;
  char buf[256];
  for (;;) {
    auto n = readFd(fd, buf, sizeof buf);
    if (n < 0) {
      int err = errno;
      closeFd(fd);
      return fail(format("read %s: %s", path, std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 4096) break;  // no token is that long
  }
  closeFd(fd);
  return out;
}

}  // namespace

std::string newToken() {
  std::array<uint8_t, 16> raw{};
  wg::randomBytes(raw);
  std::string t = toHex(raw);
  wipe(raw);
  return t;
}

Result<> writeTokenFile(const std::string& path, const std::string& token) {
  int fd = openWrite(path);
  if (fd < 0) return fail(format("write %s: %s", path, std::strerror(errno)));
  bool ok = makePrivate(fd) == 0;
  size_t done = 0;
  while (ok && done < token.size()) {
    auto n = writeFd(fd, token.data() + done, token.size() - done);
    if (n <= 0) ok = false; else done += static_cast<size_t>(n);
  }
  int err = errno;
  if (closeFd(fd) != 0) ok = false;
  if (!ok) return fail(format("write %s: %s", path, std::strerror(err)));
  return {};
}

Result<std::string> readTokenFile(const std::string& path) {
  int fd = openRead(path);
  if (fd < 0) return fail(format("read %s: %s", path, std::strerror(errno)));
  return readAllFd(fd, path);
}

bool isToken(std::string_view t) {
  return t.size() == kTokenLength && t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<std::string> readHandedToken(const std::string& path) {
  std::optional<std::string> t = readOwnFile(path);
  if (!t) return fail(format("read %s: missing, unreadable or a link", path));
  if (!isToken(*t)) return fail(format("read %s: not a token", path));
  return *t;
}

}  // namespace orvik::app
