// The client's command line: each argument after the program name is matched as a whole, in
// any position; anything else is ignored.
#pragma once

#include <span>
#include <string>

namespace orvik::app {

struct CommandLine {
  bool uninstall = false;  // --uninstall
  std::string token;       // --token=<token>; the last one wins, an empty value counts as none
  bool noWindow = false;   // --no-window
  bool waitPort = false;   // --wait-port
  // --data-dir=<dir>: the data directory of the user whose start launched this elevated
  // instance (checked before use, see app/user_data_dir.h); the last one wins.
  std::string dataDir;
};

CommandLine parseCommandLine(std::span<const std::string> args);

}  // namespace orvik::app
