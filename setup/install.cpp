#include "setup/install.h"

#include <filesystem>
#include <system_error>

#include "layout/fs_path.h"
#include "layout/layout.h"
#include "layout/platform.h"
#include "base/format.h"
#include "setup/tools.h"
#include "setup/write_file.h"
#include "tasks/scheduler.h"

namespace orvik::setup {

namespace fs = std::filesystem;

namespace {

Result<> moveFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(layout::fsPath(from), layout::fsPath(to), ec);
  if (ec) return fail(format("rename %s %s: %s", from, to, ec.message()));
  return {};
}

void removeFile(const std::string& p) {
  std::error_code ec;
  fs::remove(layout::fsPath(p), ec);
}

// One attempt at laying down the program file through <exe>.new and <exe>.old.
Result<> copyAttempt(const std::string& exe, std::span<const uint8_t> program) {
  const std::string fresh = layout::newCopy(exe), old = layout::oldCopy(exe);
  if (Result<> w = writeFile(fresh, program, 0755); !w) return w;
  removeFile(old);
  bool movedAside = moveFile(exe, old).has_value();  // fails when there is no program file yet
  Result<> m = moveFile(fresh, exe);
  // Put the previous program back rather than leave the directory without one (the next
  // attempt would remove it as <exe>.old).
  if (!m && movedAside) moveFile(old, exe);
  return m;
}

}  // namespace

std::string installDir() { return layout::installDir(); }

Result<> doInstall(bool desktop, bool autostart, InstallEnv& env) {
  sys::CommandRunner& run = env.runner;
  // 1.
  const std::string dir = installDir();
  const std::string exe = layout::join(dir, layout::kProgramFileName);
  // 2. Every running client, so that its program file can be replaced.
  run.run(sys::hiddenRun("taskkill", {"/F", "/IM", std::string(layout::kImageName)}));
  // 3.
  if (Result<> made = layout::createDirs(dir, 0755); !made) return fail(errorf("ساخت پوشه: %v", made.error()));
  // 4. A copy still running for a moment after taskkill holds the file: retry.
  Result<> copied = fail("no attempt");
  for (int i = 0; i < kCopyAttempts; i++) {
    copied = copyAttempt(exe, env.program);
    if (copied) break;
    env.clock.sleepFor(kCopyPause);
  }
  if (!copied) return fail(errorf("کپی فایل برنامه: %v", copied.error()));
  // 5.
  removeFile(layout::oldCopy(exe));
  // 6.
  writeFile(layout::join(dir, layout::kIconFileName), env.icon, 0644);
  // 7. The start task lets the client come up elevated without a prompt. A standard user's task
  // would start it with the user's rights, and that start would go on to the prompt after
  // waiting for the task's instance in vain: such a user gets no start task (an earlier
  // install's, of another account, is removed), so the client goes straight to the prompt.
  Result<TaskUser> user = env.user ? Result<TaskUser>(*env.user) : ownUser(env.accounts);
  if (!user) return fail(user.error());
  if (user->elevates) {
    if (Result<> t = tasks::createTask(run, layout::kStartTask, exe, user->name, false); !t) return t;
  } else {
    run.run(sys::hiddenRun("schtasks", {"/Delete", "/TN", std::string(layout::kStartTask), "/F"}));
  }
  // 8. An install without autostart leaves no logon task from an earlier one.
  run.run(sys::hiddenRun("schtasks", {"/Delete", "/TN", std::string(layout::kLogonTask), "/F"}));
  // 9. At the user's logon; for a standard user with the user's own rights, said so in the
  // definition rather than asked for in vain.
  if (autostart) {
    const tasks::RunLevel level = user->elevates ? tasks::RunLevel::HighestAvailable : tasks::RunLevel::LeastPrivilege;
    if (Result<> t = tasks::createTask(run, layout::kLogonTask, exe, user->name, true, level); !t) return t;
  }
  // 10.
  if (Result<> s = shortcut(run, layout::startMenuShortcut(), exe, dir); !s) return s;
  // 11.
  if (desktop) {
    shortcut(run, layout::desktopShortcut(), exe, dir);
  } else {
    removeFile(layout::desktopShortcut());
  }
  // 12. The uninstall entry.
  regSet(run, "DisplayName", "REG_SZ", layout::kDisplayName);
  regSet(run, "DisplayVersion", "REG_SZ", layout::kAppVersion);
  regSet(run, "Publisher", "REG_SZ", layout::kPublisher);
  regSet(run, "DisplayIcon", "REG_SZ", exe + ",0");
  regSet(run, "InstallLocation", "REG_SZ", dir);
  regSet(run, "UninstallString", "REG_SZ", "\"" + exe + "\" --uninstall");
  regSet(run, "URLInfoAbout", "REG_SZ", layout::kWebOrigin);
  regSet(run, "NoModify", "REG_DWORD", "1");
  regSet(run, "NoRepair", "REG_DWORD", "1");
  regSet(run, "EstimatedSize", "REG_DWORD", format("%d", static_cast<uint64_t>(env.program.size() / 1024 + 500)));
  // 13.
  return {};
}

}  // namespace orvik::setup
