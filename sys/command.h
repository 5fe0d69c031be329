// The one runner of the Windows command-line tools (schtasks, reg, taskkill, sc, powershell, cmd,
// rundll32), found on the system search path. Callers build a Command; tests hand their code a
// recording runner instead of the system's (sys/command_recorder.h).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace orvik::sys {

// The no-console-window process creation flag.
inline constexpr unsigned kCreateNoWindow = 0x08000000;

struct Command {
  enum class Capture { None, Stdout, Combined };

  std::string program;            // a tool name found on the search path, or a full path
  std::vector<std::string> args;  // one entry per argument; the runner quotes them for Windows
  // When set, handed to the system as the whole command line with no further quoting (cmd).
  std::string rawLine;
  bool wait = true;       // run (wait for the end) or start (do not wait)
  bool noConsole = true;  // hidden: CREATE_NO_WINDOW as well as the window hidden
  bool show = false;      // the window shown (a browser), otherwise hidden
  Capture capture = Capture::None;
};

// Hidden run of `program` with `args`, waited for.
Command hiddenRun(std::string program, std::vector<std::string> args, Command::Capture capture = Command::Capture::None);
// Hidden start, not waited for.
Command hiddenStart(std::string program, std::vector<std::string> args);

struct RunResult {
  // None when the tool ran and ended with status 0 (or was started, for a start); otherwise
  // "exit status <n>" or why it could not run.
  Result<> status;
  int exitCode = -1;   // -1 when it did not run or was not waited for
  std::string output;  // what the capture collected, also on failure
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual RunResult run(const Command& cmd) = 0;
};

// The system's runner: CreateProcessW on Windows; posix_spawn of the Linux equivalent where one
// exists, else "unavailable on this system".
CommandRunner& systemRunner();

// One argument quoted so that the Windows argument parser gives it back unchanged.
std::string quoteWindowsArg(std::string_view arg);
// The command line handed to CreateProcessW: rawLine, or the quoted program and arguments.
std::string windowsCommandLine(const Command& cmd);

// The exit status error text, shared by both runners.
Error exitStatusError(int code);

}  // namespace orvik::sys
