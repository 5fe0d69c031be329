// The binding loads <dir>/WinDivert.so when it lies there (the fakedivert test library);
// otherwise, for a folder that exists, it takes the built-in Linux capture layer. Failed calls
// report their Windows error code through errno.
#include <dlfcn.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sys/divert_platform.h"
#include "sys/posix/capture_functions.h"
#include "sys/posix/posix_error.h"

namespace orvik::sys::divplat {

Result<void*> openLibrary(const std::string& dir, const LibraryCheck* check) {
  std::string path = dir + "/WinDivert.so";
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto ok = capture::available(); !ok) return fail(ok.error());
    return capture::builtinLibrary();
  }
  int fd = -1;
  if (check) {
    // The checked file is the loaded one: it is loaded through the descriptor that was read.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(posix::errnoText(errno));
    std::vector<uint8_t> bytes;
    uint8_t buf[16384];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    if (n < 0 || !(*check)(bytes)) {
      std::string why = n < 0 ? posix::errnoText(errno) : std::string(kErrNotCarried);
      ::close(fd);
      return fail(why);
    }
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  const char* why = lib ? nullptr : dlerror();
  if (fd >= 0) ::close(fd);
  if (!lib) return fail(why ? why : "dlopen failed");
  return lib;
}

void* libraryProc(void* lib, const char* name) {
  if (lib == capture::builtinLibrary()) return capture::builtinProc(name);
  return dlsym(lib, name);
}

uint32_t lastError() { return uint32_t(errno); }

}  // namespace orvik::sys::divplat
