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
#include "sys/shell.h"

namespace orvik::setup {

const char* const kErrNeedAdmin = "برای نصب، اجازهی Administrator لازمه";
const char* const kErrExitCode = "کد خطا %d";

namespace {

// Removes the result file on every way out of the install call.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    std::error_code ec;
    std::filesystem::remove(layout::fsPath(path_), ec);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

std::string readAll(const std::string& path) {
  std::ifstream in(layout::fsPath(path), std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

Elevation Elevation::system() {
  return {[] { return sys::isAdmin(); }, [](std::string_view params) { return sys::runElevatedWait(params); }};
}

Result<> install(const options& o, InstallEnv& env, const Elevation& elevation) {
  if (elevation.isAdmin()) return doInstall(o.Desktop, o.Autostart, env);

  const int64_t n = std::chrono::duration_cast<std::chrono::nanoseconds>(env.clock.wallNow().time_since_epoch()).count();
  const std::string resultFile = layout::setupResultFile(n);
  RemoveOnExit cleanup(resultFile);

  // The worker installs for the user of this page, whom it cannot learn from its own account
  // when an administrator's password elevated it.
  Result<sys::Account> self = env.accounts.process();
  if (!self) return fail(kErrUnknownUser);
  Result<uint32_t> code = elevation.runElevatedWait(workerParams(encodeWorkerOptions(o), resultFile, self->id));
  if (!code) return fail(kErrNeedAdmin);
  if (*code == 0) return {};
  std::string text = readAll(resultFile);
  if (!text.empty()) return fail(text);
  return fail(format(kErrExitCode, *code));
}

}  // namespace orvik::setup
