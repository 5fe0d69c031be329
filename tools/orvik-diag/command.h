// The subcommand table of orvik-diag. Each cmd_*.cpp registers its commands with a static
// CommandRegistration; main.cpp looks them up by name.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace orvik::diag {

struct Command {
  const char* name;   // "blake2s"
  const char* usage;  // "blake2s [--key HEX] [--size N]"
  // args: what follows the name. Returns the exit code: 0 success, 1 failure, 2 usage error.
  int (*run)(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);
};

// Registered commands in name order.
const std::vector<Command>& commands();
const Command* findCommand(const std::string& name);
// Runs argv[1..] (the subcommand name first); prints usage for an unknown or missing name.
int dispatch(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

struct CommandRegistration {
  explicit CommandRegistration(Command c);
};

}  // namespace orvik::diag
