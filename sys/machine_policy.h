// What a machine's administrator decides for every account: the panels the client may use
// besides those the build carries. Read by the elevated client, so it lives where only an
// administrator can write: the HKLM policy key on Windows, a root-owned file in /etc on Linux.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace orvik::sys {

// HKLM\SOFTWARE\Policies\OrvikLane, value "PanelOrigins" (REG_MULTI_SZ, or REG_SZ with the
// origins separated by ';' or blanks).
inline constexpr const wchar_t* kPolicyKey = L"SOFTWARE\\Policies\\OrvikLane";
inline constexpr const wchar_t* kPolicyPanelsValue = L"PanelOrigins";
// The Linux port: one origin a line, '#' starts a comment.
inline constexpr const char* kPolicyPanelsFile = "/etc/orviklane/panels";

// The administrator's panel origins as written (not checked here); none when nothing is set or
// the source cannot be trusted (the reason goes to the log).
std::vector<std::string> machinePanelOrigins();

// The Linux file's rule, for any path: a regular file reached without a link, owned by root and
// writable by no one else, in a folder owned by root and writable by no one else.
Result<std::vector<std::string>> readPolicyFile(const std::string& path);

// The origins of one policy text: split at line ends, ';' and blanks; '#' to the line's end dropped.
std::vector<std::string> policyOrigins(std::string_view text);

}  // namespace orvik::sys
