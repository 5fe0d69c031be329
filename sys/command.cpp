#include "sys/command.h"

#include "base/format.h"

namespace orvik::sys {

Command hiddenRun(std::string program, std::vector<std::string> args, Command::Capture capture) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.capture = capture;
  return c;
}

Command hiddenStart(std::string program, std::vector<std::string> args) {
  Command c = hiddenRun(std::move(program), std::move(args));
  c.wait = false;
  return c;
}

// The rules of CommandLineToArgvW: quotes around anything with blanks or quotes (or nothing),
// backslashes doubled only where they precede a quote.
std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      slashes++;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(const Command& cmd) {
  if (!cmd.rawLine.empty()) return cmd.rawLine;
  std::string line = quoteWindowsArg(cmd.program);
  for (const std::string& a : cmd.args) {
    line += ' ';
    line += quoteWindowsArg(a);
  }
  return line;
}

Error exitStatusError(int code) { return Error(format("exit status %d", code)); }

}  // namespace orvik::sys
