#include "base/testing/testing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>

#include "base/utf.h"
#else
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

#ifdef _WIN32
namespace {

std::string_view resourceBytes(HMODULE mod, LPCWSTR type) {
  HRSRC r = FindResourceW(mod, MAKEINTRESOURCEW(1), type);
  if (!r) return {};
  HGLOBAL g = LoadResource(mod, r);
  const void* p = g ? LockResource(g) : nullptr;
  return p ? std::string_view(static_cast<const char*>(p), SizeofResource(mod, r)) : std::string_view();
}

// The value of one String entry of a VS_VERSIONINFO block: after the key's terminating zero, the
// value starts at the next 32-bit boundary of the block.
std::string versionString(std::string_view block, std::u16string_view key) {
  std::string_view k(reinterpret_cast<const char*>(key.data()), key.size() * 2);
  size_t at = block.find(k);
  if (at == std::string_view::npos || at % 2 != 0) return "";
  size_t v = (at + k.size() + 2 + 3) & ~size_t{3};
  std::u16string out;
  for (; v + 1 < block.size(); v += 2) {
    char16_t c = static_cast<char16_t>(static_cast<uint8_t>(block[v]) | (static_cast<uint8_t>(block[v + 1]) << 8));
    if (c == 0) break;
    out += c;
  }
  return fromUtf16(out);
}

}  // namespace

ProgramResources programResources(const std::string& exePath) {
  ProgramResources out;
  HMODULE mod = LoadLibraryExW(toWide(exePath).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  EXPECT_NE(mod, nullptr) << "cannot read the resources of " << exePath;
  if (!mod) return out;
  out.manifest = std::string(resourceBytes(mod, MAKEINTRESOURCEW(24)));
  out.productVersion = versionString(resourceBytes(mod, MAKEINTRESOURCEW(16)), u"ProductVersion");
  FreeLibrary(mod);
  return out;
}
#endif

}  // namespace orvik::testing
