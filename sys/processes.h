// The running processes, as a Toolhelp process snapshot lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::sys {

struct ProcessEntry {
  uint32_t pid = 0;
  std::string exeFile;  // the executable's file name as the system spells it (UTF-8, no folder)
};

// Lists every running process into `out` (replacing its contents); false when no snapshot
// could be taken.
bool processSnapshot(std::vector<ProcessEntry>& out);

}  // namespace orvik::sys
