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

}  // namespace orvik::testing
