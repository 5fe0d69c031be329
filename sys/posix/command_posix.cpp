// The command runner on Linux: the Linux equivalent of a Windows tool, run by posix_spawn, where
// one exists (rundll32's URL handler is xdg-open, taskkill ends processes by name); the tools
// without one (schtasks, reg, sc, powershell, cmd) are reported as unavailable.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "sys/command.h"
#include "sys/posix/posix_error.h"

extern char** environ;

namespace orvik::sys {

namespace {

std::string toolName(const std::string& program) {
  std::string n = toLower(baseName(program));
  if (n.size() > 4 && n.ends_with(".exe")) n.resize(n.size() - 4);
  return n;
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

RunResult spawn(const std::string& program, const std::vector<std::string>& args, const Command& cmd) {
  RunResult res;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int p[2] = {-1, -1};
  const bool capture = cmd.capture != Command::Capture::None;
  if (capture && ::pipe2(p, O_CLOEXEC) != 0) {
    res.status = fail(posix::errnoError("pipe", errno));
    return res;
  }
  Fd readEnd(p[0]), writeEnd(p[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
    if (cmd.capture == Command::Capture::Combined) {
      posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
  } else {
    // Like a hidden Windows tool: what it prints goes nowhere.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    res.status = fail(posix::errnoError(program, rc));
    return res;
  }
  writeEnd.reset();
  if (capture) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n > 0) {
        res.output.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
  }
  if (!cmd.wait) {
    // Reaped in the background so that a started program leaves no zombie.
    std::thread([pid] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return res;
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) {
      res.status = fail(posix::errnoError("wait", errno));
      return res;
    }
  }
  if (WIFEXITED(st)) {
    res.exitCode = WEXITSTATUS(st);
    if (res.exitCode != 0) res.status = fail(exitStatusError(res.exitCode));
  } else {
    res.status = fail(format("signal: %d", WIFSIGNALED(st) ? WTERMSIG(st) : 0));
  }
  return res;
}

// taskkill /F /IM <image> [/FI "PID ne <pid>"]: every process whose name is the image name
// without ".exe" (the Linux program's name), except the excluded one.
RunResult taskkill(const std::vector<std::string>& args) {
  std::string image;
  long except = -1;
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (equalFold(args[i], "/IM")) image = args[i + 1];
    if (equalFold(args[i], "/FI")) {
      std::vector<std::string_view> f = split(args[i + 1], ' ');
      if (f.size() == 3 && equalFold(f[0], "PID") && equalFold(f[1], "ne")) except = std::atol(std::string(f[2]).c_str());
    }
  }
  RunResult res;
  // Image names are matched without regard to case, as Windows does.
  std::string name = image;
  if (name.size() > 4 && equalFold(std::string_view(name).substr(name.size() - 4), ".exe")) name.resize(name.size() - 4);
  if (name.empty()) {
    res.status = fail(std::string("taskkill: no image name"));
    return res;
  }
  int killed = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      long pid = std::atol(e->d_name);
      if (pid <= 0 || pid == except) continue;
      std::ifstream f(std::string("/proc/") + e->d_name + "/comm");
      std::string comm;
      if (std::getline(f, comm) && equalFold(comm, name.substr(0, 15)) && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0) killed++;
    }
    ::closedir(d);
  }
  res.exitCode = killed > 0 ? 0 : 128;  // taskkill's status when nothing matched
  if (res.exitCode != 0) res.status = fail(exitStatusError(res.exitCode));
  return res;
}

class PosixRunner : public CommandRunner {
 public:
  RunResult run(const Command& cmd) override {
    std::string tool = toolName(cmd.program);
    if (cmd.rawLine.empty()) {
      if (tool == "rundll32" && cmd.args.size() == 2 && equalFold(cmd.args[0], "url.dll,FileProtocolHandler")) {
        return spawn("xdg-open", {cmd.args[1]}, cmd);
      }
      if (tool == "taskkill") return taskkill(cmd.args);
      if (tool != "schtasks" && tool != "reg" && tool != "sc" && tool != "powershell" && tool != "cmd") {
        return spawn(cmd.program, cmd.args, cmd);
      }
    }
    RunResult res;
    res.status = fail(format("%s: unavailable on this system", cmd.program));
    return res;
  }
};

}  // namespace

CommandRunner& systemRunner() {
  static PosixRunner runner;
  return runner;
}

}  // namespace orvik::sys
