// The worker role: the installer's elevated copy of itself. The page process hands it the options
// as lower-case hexadecimal of their JSON text, the write end of a pipe of its own
// (sys/result_pipe.h, "<page process id>:<handle>") and its own account's id; the worker installs
// for that account (once the session confirms it) and writes its error text into that pipe,
// which it takes from the page process, never by a path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "setup/install.h"

namespace orvik::setup {

inline constexpr std::string_view kWorkerFlag = "--worker";

// {"autostart":…,"desktop":…}, keys in ascending order.
std::string optionsJSON(const options& o);
// A JSON object's "desktop" and "autostart" booleans; anything unreadable counts as false.
options decodeOptions(std::string_view json);

// The options as the worker's second argument, and back (failures leave false values).
std::string encodeWorkerOptions(const options& o);
options decodeWorkerOptions(std::string_view hex);

// The parameter line of the elevated start: --worker <hex> <pipe> <account id>.
std::string workerParams(std::string_view hex, std::string_view resultPipe, std::string_view accountId);

// Exactly four arguments after the program name, the first "--worker".
bool isWorkerCall(const std::vector<std::string>& args);
// Installs with the decoded options; on failure writes the error text into the handed pipe and
// returns exit status 1, else 0. `args` are those after the program name.
int runWorker(const std::vector<std::string>& args, InstallEnv& env);

}  // namespace orvik::setup
