#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/utf.h"
#include "sys/self.h"

namespace orvik::sys {
namespace {

namespace fs = std::filesystem;

// A DLL planted beside the program under a name the program asks for is not loaded once the
// search is restricted; the system folder's DLLs and loads by full path still work.
TEST(RestrictDllSearchTest, APlantedDllBesideTheProgramStaysOut) {
  fs::path planted = fs::path(toWide(selfPath())).parent_path() / L"orvik-planted.dll";
  std::error_code ec;
  fs::copy_file(fs::path(toWide(std::string("Z:") + ORVIK_TEST_DLL)), planted, fs::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(restrictDllSearch());
  HMODULE byName = LoadLibraryW(L"orvik-planted.dll");
  EXPECT_EQ(byName, nullptr);
  if (byName) FreeLibrary(byName);
  EXPECT_NE(LoadLibraryW(L"ws2_32.dll"), nullptr);
  HMODULE byPath = LoadLibraryExW(planted.c_str(), nullptr, 0);
  EXPECT_NE(byPath, nullptr);
  if (byPath) FreeLibrary(byPath);
  fs::remove(planted, ec);
}

}  // namespace
}  // namespace orvik::sys
