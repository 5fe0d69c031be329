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
// The same as the file system resolves it, every junction, mount point and link on the way
// followed to the file itself (Windows: GetFinalPathNameByHandleW of the program file opened at
// start; Linux: /proc/self/exe); selfPath() when that cannot be had. What an update swaps and
// restarts is this path, never the one the program was started by.
std::string selfFinalPath();
// The arguments after the program name. On Windows they come from the wide command line, so
// paths and values outside the ANSI code page survive.
std::vector<std::string> selfArgs(int argc, char** argv);

// The first call of both programs' main: DLLs loaded by name come from the system folder only,
// never from the program's folder (the Downloads folder, for the installer) or the current one.
// Returns false when the system refused; nothing to do on Linux.
bool restrictDllSearch();

// For the elevated programs: the process follows no junction or mount point that a user without
// Administrator rights made (Windows' ProcessRedirectionTrustPolicy, "RedirectionGuard", in
// Windows 11 and Windows 10 22H2; older systems refuse the call and keep only the held-handle
// checks). False when the system refused; Linux has no such thing.
bool refuseUserRedirection();

}  // namespace orvik::sys
