// The Task Scheduler definition of the client's two tasks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::tasks {

// "&", "<", ">" and a double quote as their entities, in one pass; an apostrophe stays.
std::string xmlEsc(std::string_view text);

// The principal's run level: the highest available (elevated, for an account that can elevate)
// or the user's own rights.
enum class RunLevel { HighestAvailable, LeastPrivilege };

// The task definition (schema 1.2) as UTF-16 little-endian bytes with the byte-order mark and no
// terminating zero: runs `exe --no-window` as `user` at `level`; with `logon`, also 10 s after
// that user logs on.
std::vector<uint8_t> taskXML(std::string_view exe, std::string_view user, bool logon,
                             RunLevel level = RunLevel::HighestAvailable);

// The same text in UTF-8, before encoding.
std::string taskXMLText(std::string_view exe, std::string_view user, bool logon,
                        RunLevel level = RunLevel::HighestAvailable);

}  // namespace orvik::tasks
