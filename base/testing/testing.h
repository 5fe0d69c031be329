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
