// Helpers of the capture layer's tests: a child process to change namespaces and rights in, and
// a folder for the binding to load from.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace orvik::sys::capture::testing {

// Runs fn in a child process and returns the text it wrote.
inline std::string inChild(const std::function<std::string()>& fn) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out = fn();
    (void)!::write(p[1], out.data(), out.size());
    _exit(0);
  }
  ::close(p[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(p[0]);
  waitpid(pid, nullptr, 0);
  return text;
}

// A folder without WinDivert.so: the binding takes the built-in layer.
inline std::string bareDir() {
  auto d = std::filesystem::temp_directory_path() / ("orvik-capture-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(d);
  return d.string();
}

// The first line of a file, as a sysctl reads.
inline std::string readLine(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  return s;
}

}  // namespace orvik::sys::capture::testing
