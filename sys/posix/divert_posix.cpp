// Until Linux has its own capture layer, the binding loads a library with WinDivert's six
// functions (the fakedivert test library) from the given folder. It reports a failed call's
// Windows error code through errno.
#include <dlfcn.h>

#include <cerrno>

#include "sys/divert_platform.h"

namespace orvik::sys::divplat {

Result<void*> openLibrary(const std::string& dir) {
  std::string path = dir + "/WinDivert.so";
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    return fail(why ? why : "dlopen failed");
  }
  return lib;
}

void* libraryProc(void* lib, const char* name) { return dlsym(lib, name); }

uint32_t lastError() { return uint32_t(errno); }

}  // namespace orvik::sys::divplat
