#include "base/testing/testing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace orvik::testing {

std::string vectorPath(const std::string& name) {
#ifdef _WIN32
  // Wine maps the Linux root to drive Z:.
  return std::string("Z:") + ORVIK_VECTORS_DIR + "/" + name;
#else
  return std::string(ORVIK_VECTORS_DIR) + "/" + name;
#endif
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool isRoot() {
#ifdef _WIN32
  return false;
#else
  return geteuid() == 0;
#endif
}

}  // namespace orvik::testing
