// The binding loads <dir>/WinDivert.so when it lies there (the fakedivert test library);
// otherwise, for a folder that exists, it takes the built-in Linux capture layer. Failed calls
// report their Windows error code through errno.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>

#include "sys/divert_platform.h"
#include "sys/posix/capture_linux.h"

namespace orvik::sys::divplat {

Result<void*> openLibrary(const std::string& dir) {
  std::string path = dir + "/WinDivert.so";
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto ok = capture::available(); !ok) return fail(ok.error());
    return capture::builtinLibrary();
  }
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    return fail(why ? why : "dlopen failed");
  }
  return lib;
}

void* libraryProc(void* lib, const char* name) {
  if (lib == capture::builtinLibrary()) return capture::builtinProc(name);
  return dlsym(lib, name);
}

uint32_t lastError() { return uint32_t(errno); }

}  // namespace orvik::sys::divplat
