#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/testing.h"
#include "layout/layout.h"
#include "sys/divert.h"

namespace orvik::sys {
namespace {

// The WinDivert test library of this build, in its own folder.
std::string libraryDir() {
#ifdef _WIN32
  return layout::dirName(std::string("Z:") + ORVIK_TEST_DLL);
#else
  return layout::dirName(ORVIK_TEST_DLL);
#endif
}

// A pinned library loads only when the check accepts the file it is loaded from, and the check
// sees that whole file.
TEST(DivertPinTest, LoadsOnlyWhatTheCheckAccepts) {
  const std::string dir = libraryDir();
#ifdef _WIN32
  const std::string file = testing::readFile(std::string("Z:") + ORVIK_TEST_DLL);
#else
  const std::string file = testing::readFile(ORVIK_TEST_DLL);
#endif
  ASSERT_FALSE(file.empty());

  pinDivertLibrary(dir, [](std::span<const uint8_t>) { return false; });
  Result<> refused = loadDivert(dir);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text().find("the file differs from the one the client carries"), std::string::npos)
      << refused.error().text();

  size_t seen = 0;
  pinDivertLibrary(dir, [&](std::span<const uint8_t> got) {
    seen = got.size();
    return std::string(got.begin(), got.end()) == file;
  });
  Result<> loaded = loadDivert(dir);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  EXPECT_EQ(seen, file.size());
}

}  // namespace
}  // namespace orvik::sys
