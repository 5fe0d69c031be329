// The running process itself: its program file and its command line, in UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::sys {

// This process's id.
uint32_t selfPid();
// Full path of the running program file ("" when the system cannot tell).
std::string selfPath();
// The arguments after the program name. On Windows they come from the wide command line, so
// paths and values outside the ANSI code page survive.
std::vector<std::string> selfArgs(int argc, char** argv);

// The first call of both programs' main: DLLs loaded by name come from the system folder only,
// never from the program's folder (the Downloads folder, for the installer) or the current one.
// Returns false when the system refused; nothing to do on Linux.
bool restrictDllSearch();

}  // namespace orvik::sys
