// Sets an environment variable for a scope and restores it after (tests point the per-user data
// directory at temporary directories this way). Empty value = unset. And the machine-wide
// folders' test root for a scope.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "base/utf.h"
#include "layout/layout.h"

namespace orvik::layout {

inline void setEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  // Wide, so that a value with letters outside the ANSI code page arrives whole.
  _wputenv_s(toWide(name).c_str(), toWide(value).c_str());
#else
  if (value.empty()) {
    ::unsetenv(name.c_str());
  } else {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
#endif
}

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
#ifdef _WIN32
    if (const wchar_t* old = _wgetenv(toWide(name_).c_str())) old_ = fromWide(old);
#else
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
#endif
    setEnv(name_, value);
  }
  ~ScopedEnv() { setEnv(name_, old_.value_or("")); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points the machine-wide folders below `root` for a scope (see setMachineRoot).
class ScopedMachineRoot {
 public:
  explicit ScopedMachineRoot(const std::string& root) { setMachineRoot(root); }
  ~ScopedMachineRoot() { setMachineRoot(""); }
  ScopedMachineRoot(const ScopedMachineRoot&) = delete;
  ScopedMachineRoot& operator=(const ScopedMachineRoot&) = delete;
};

}  // namespace orvik::layout
