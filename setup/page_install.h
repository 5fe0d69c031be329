// The install the page asks for: done here when the installer already runs elevated, otherwise by
// the elevated worker copy, whose error text comes back through a pipe of this process
// (sys/result_pipe.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "setup/install.h"

namespace orvik::setup {

extern const char* const kErrNeedAdmin;  // the elevation prompt refused, or the start failed
extern const char* const kErrExitCode;   // "کد خطا %d": the worker failed without a text

// How the page process raises its rights; tests replace both.
struct Elevation {
  std::function<bool()> isAdmin;
  // Runs the installer's own program elevated with the parameter line and waits: its exit code.
  std::function<Result<uint32_t>(std::string_view params)> runElevatedWait;
  static Elevation system();
};

// The install with the user's two choices.
Result<> install(const options& o, InstallEnv& env, const Elevation& elevation);

}  // namespace orvik::setup
