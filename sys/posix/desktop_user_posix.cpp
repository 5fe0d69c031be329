// The window of a root process on Linux: started as the user who ran sudo or pkexec, never as
// root. Those variables only choose whom to become; whoever sets them gains nothing, since the
// browser is looked up and run after the rights are dropped, exactly as that user could run it.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "base/format.h"
#include "sys/shell.h"

extern char** environ;

namespace orvik::sys {

namespace {

// The invoking user's uid, when one of the variables names an account other than root.
std::optional<uid_t> invokingUser() {
  for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    unsigned long uid = 0;
    auto [end, ec] = std::from_chars(v, v + std::strlen(v), uid);
    if (ec != std::errc() || *end != '\0' || uid == 0 || uid > 0x7FFFFFFFul) continue;
    return static_cast<uid_t>(uid);
  }
  return std::nullopt;
}

// What the user's browser needs of the session to show a window; the rest of root's environment
// stays behind.
std::vector<std::string> userEnvironment(const passwd& pw) {
  std::vector<std::string> env = {std::string("HOME=") + pw.pw_dir, std::string("USER=") + pw.pw_name,
                                  std::string("LOGNAME=") + pw.pw_name};
  for (const char* name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY", "LANG"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

}  // namespace

Result<> openWindowAsDesktopUser(std::string_view url, std::string_view sizeArg) {
  std::optional<uid_t> uid = invokingUser();
  if (!uid) {
    // No one to start it as: the address is for the person at the terminal.
    std::fprintf(stderr, "Open this address in your browser: %.*s\n", static_cast<int>(url.size()), url.data());
    return {};
  }
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    return fail(format("window: no account for uid %d", static_cast<int64_t>(*uid)));
  }
  const gid_t gid = pw.pw_gid;
  std::vector<gid_t> groups(64);
  int ngroups = static_cast<int>(groups.size());
  if (::getgrouplist(pw.pw_name, gid, groups.data(), &ngroups) < 0) {
    groups.resize(static_cast<size_t>(ngroups));
    if (::getgrouplist(pw.pw_name, gid, groups.data(), &ngroups) < 0) ngroups = 0;
  }
  groups.resize(static_cast<size_t>(ngroups));

  // Everything the child needs is made before the fork: after it only async-signal-safe calls.
  std::vector<std::string> envStore = userEnvironment(pw);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string app = "--app=" + std::string(url), size(sizeArg), urlArg(url);
  std::string home = pw.pw_dir;
  const char* browsers[] = {"chromium", "chromium-browser"};

  pid_t pid = ::fork();
  if (pid < 0) return fail(format("window: fork: %s", std::strerror(errno)));
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Nothing of this process goes with the browser: no socket, no file.
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    // Groups, then the group, then the user; and root must be out of reach afterwards.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(*uid) != 0) ::_exit(126);
    if (::setuid(0) == 0 || ::getuid() != *uid || ::geteuid() != *uid || ::getegid() != gid) ::_exit(126);
    if (::chdir(home.c_str()) != 0 && ::chdir("/") != 0) ::_exit(126);
    for (const char* b : browsers) {
      char* argv[] = {const_cast<char*>(b), app.data(), size.data(), nullptr};
      ::execvpe(b, argv, envp.data());
    }
    char* argv[] = {const_cast<char*>("xdg-open"), urlArg.data(), nullptr};
    ::execvpe("xdg-open", argv, envp.data());
    ::_exit(127);
  }
  // Reaped in the background, as every started program is.
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace orvik::sys
