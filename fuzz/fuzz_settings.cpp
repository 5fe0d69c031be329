// Any bytes as settings.json, read by loadSettings from a data directory of the target's own:
// never a crash, always usable settings (a panel address), and what they encode to reads back as
// the same settings.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/settings.h"

using namespace orvik::app;

namespace {

std::string encoded(const Settings& s) { return encodeSettings(s, s.Key); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The data directory lives under LOCALAPPDATA; a fresh temporary one keeps the user's own away.
  static char dir[] = "/tmp/orvik-fuzz-settings-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  setenv("LOCALAPPDATA", dir, 1);
  std::atexit([] { std::filesystem::remove_all(dir); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(orvik::layout::settingsFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  const Settings s = loadSettings();
  if (s.Panel.empty()) std::abort();

  const std::string text = encoded(s);
  std::string key;
  Settings again = decodeSettings(text, &key);
  again.Key = key;
  if (encoded(again) != text) std::abort();
  return 0;
}
