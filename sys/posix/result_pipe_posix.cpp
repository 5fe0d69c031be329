#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/format.h"
#include "sys/posix/posix_error.h"
#include "sys/result_pipe.h"

namespace orvik::sys {

namespace {

#ifndef SYS_pidfd_open
constexpr long SYS_pidfd_open = 434;
#endif
#ifndef SYS_pidfd_getfd
constexpr long SYS_pidfd_getfd = 438;
#endif

}  // namespace

Result<ResultPipe> ResultPipe::make() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(posix::errnoError("pipe"));
  ResultPipe p;
  p.read_ = fds[0];
  p.write_ = fds[1];
  return p;
}

void ResultPipe::close() {
  if (read_ >= 0) ::close(static_cast<int>(read_));
  if (write_ >= 0) ::close(static_cast<int>(write_));
  read_ = write_ = -1;
}

std::string ResultPipe::handed() const { return format("%d:%d", static_cast<int64_t>(::getpid()), static_cast<int64_t>(write_)); }

std::string ResultPipe::read(size_t max) {
  if (write_ >= 0) ::close(static_cast<int>(write_));
  write_ = -1;
  std::string out;
  char buf[4096];
  while (read_ >= 0 && out.size() < max) {
    ssize_t n = ::read(static_cast<int>(read_), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > max) out.resize(max);
  return out;
}

Result<> writeHandedPipe(std::string_view handed, std::string_view accountId,
                         const std::function<Result<std::string>(uint32_t)>& ownerOf, std::string_view text) {
  if (!isHandedPipe(handed)) return fail("result: not a handed pipe");
  const size_t colon = handed.find(':');
  const auto pid = static_cast<uint32_t>(std::stoul(std::string(handed.substr(0, colon))));
  const int fd = std::stoi(std::string(handed.substr(colon + 1)));
  Result<std::string> owner = ownerOf(pid);
  if (!owner) return fail(errorf("result: %w", owner.error()));
  if (*owner != accountId) return fail(format("result: process %d is not of the installing account", static_cast<int64_t>(pid)));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return fail(posix::errnoErrorf(errno, "result: process %d", static_cast<int64_t>(pid)));
  const int end = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
  const int err = errno;
  ::close(pidfd);
  if (end < 0) return fail(posix::errnoErrorf(err, "result: descriptor %d", static_cast<int64_t>(fd)));
  struct stat st{};
  if (::fstat(end, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(end);
    return fail("result: the handed end is no pipe");
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(end, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(end);
  if (done != text.size()) return fail("result: the pipe took less than the text");
  return {};
}

}  // namespace orvik::sys
