#include <algorithm>
#include <cstring>
#include <ostream>

#include "tools/orvik-diag/command.h"

namespace orvik::diag {
namespace {

// Filled during static initialisation, before main; read-only afterwards.
std::vector<Command>& table() {
  static std::vector<Command> t;
  return t;
}

void usage(std::ostream& err) {
  err << "usage: orvik-diag <command> [arguments]\ncommands:\n";
  for (const auto& c : commands()) err << "  orvik-diag " << c.usage << "\n";
}

}  // namespace

CommandRegistration::CommandRegistration(Command c) {
  auto& t = table();
  t.insert(std::upper_bound(t.begin(), t.end(), c,
                            [](const Command& a, const Command& b) { return std::strcmp(a.name, b.name) < 0; }),
           c);
}

const std::vector<Command>& commands() { return table(); }

const Command* findCommand(const std::string& name) {
  for (const auto& c : table())
    if (name == c.name) return &c;
  return nullptr;
}

int dispatch(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    usage(err);
    return 2;
  }
  const Command* c = findCommand(args[0]);
  if (!c) {
    err << "orvik-diag: unknown command \"" << args[0] << "\"\n";
    usage(err);
    return 2;
  }
  return c->run(std::vector<std::string>(args.begin() + 1, args.end()), in, out, err);
}

}  // namespace orvik::diag
