#include "setup/page_install.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "layout/fs_path.h"
#include "layout/layout.h"
#include "base/format.h"
#include "setup/worker.h"
#include "sys/result_pipe.h"
#include "sys/shell.h"

namespace orvik::setup {

const char* const kErrNeedAdmin = "برای نصب، اجازهی Administrator لازمه";
const char* const kErrExitCode = "کد خطا %d";

namespace {

constexpr size_t kMaxResultText = 4096;

}  // namespace

Elevation Elevation::system() {
  return {[] { return sys::isAdmin(); }, [](std::string_view params) { return sys::runElevatedWait(params); }};
}

Result<> install(const options& o, InstallEnv& env, const Elevation& elevation) {
  if (elevation.isAdmin()) return doInstall(o.Desktop, o.Autostart, env);

  // The worker's text comes back through a pipe of this process, which the worker takes from it.
  Result<sys::ResultPipe> pipe = sys::ResultPipe::make();
  if (!pipe) return fail(pipe.error());

  // The worker installs for the user of this page, whom it cannot learn from its own account
  // when an administrator's password elevated it.
  Result<sys::Account> self = env.accounts.process();
  if (!self) return fail(kErrUnknownUser);
  Result<uint32_t> code = elevation.runElevatedWait(workerParams(encodeWorkerOptions(o), pipe->handed(), self->id));
  if (!code) return fail(kErrNeedAdmin);
  if (*code == 0) return {};
  std::string text = pipe->read(kMaxResultText);
  if (!text.empty()) return fail(text);
  return fail(format(kErrExitCode, *code));
}

}  // namespace orvik::setup
