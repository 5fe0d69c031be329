#include "app/cmdline.h"

#include <string_view>

namespace orvik::app {

CommandLine parseCommandLine(std::span<const std::string> args) {
  constexpr std::string_view kToken = "--token=";
  constexpr std::string_view kDataDir = "--data-dir=";
  CommandLine cl;
  for (const std::string& a : args) {
    if (a == "--uninstall") {
      cl.uninstall = true;
    } else if (a == "--no-window") {
      cl.noWindow = true;
    } else if (a == "--wait-port") {
      cl.waitPort = true;
    } else if (a.starts_with(kToken)) {
      cl.token = a.substr(kToken.size());
    } else if (a.starts_with(kDataDir)) {
      cl.dataDir = a.substr(kDataDir.size());
    }
  }
  return cl;
}

}  // namespace orvik::app
