// Helpers for tests: where the public test vectors are, and what this machine allows.
#pragma once

#include <string>

namespace orvik::testing {

// Full path of a file among the public test vectors, usable by fopen on both systems.
std::string vectorPath(const std::string& name);
// The whole file, or a test failure.
std::string readFile(const std::string& path);
// Whether the test runs with the rights to make network namespaces, raw sockets and TUN devices.
bool isRoot();

// A link at `link` to the folder `target` (a symbolic link on Linux, a junction on Windows), or
// to the file `target` (a symbolic link on both). "" when made, else why the system refused.
// Wine 8 makes neither junctions nor symbolic links but shows a Unix symbolic link in its drives
// as a reparse point, so under Wine a folder link is made that way; Wine deletes a file link's
// target instead of the link, so there makeFileLink refuses.
std::string makeDirLink(const std::string& link, const std::string& target);
std::string makeFileLink(const std::string& link, const std::string& target);
// Removes a link made above without touching its target (Wine cannot delete such a link itself).
void removeLink(const std::string& link);
// Whether the test runs under Wine.
bool underWine();

#ifdef _WIN32
// What a built Windows program carries as resources, read from its file as data: the manifest
// (resource 1 of type 24) and the version resource's "ProductVersion" text. Empty when absent.
struct ProgramResources {
  std::string manifest;
  std::string productVersion;
};
ProgramResources programResources(const std::string& exePath);
#endif

}  // namespace orvik::testing
