// Any text as the panel's configuration document, as fetchConfig decodes it. The first byte puts
// the rest where one record decoder reads it, so each gets the fuzzer's full attention:
//   0: the whole document    1: "user"    2: "plan"    3: "regions"    4: "remote_config"
//   5: "remote_config"."games"    6: "regions" elements' fields    else: a time value
// Checked: no crash or escaping exception; a decoded configuration encodes to JSON that decodes
// to the same configuration; times read back as written; version comparisons are consistent.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/records.h"
#include "app/version.h"

using namespace orvik::app;

namespace {

void checkVersions(const std::string& a, const std::string& b) {
  if (versionLess(a, b) && versionLess(b, a)) std::abort();
  if (versionLess(a, a)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string doc;
  switch (data[0]) {
    case 0: doc = rest; break;
    case 1: doc = "{\"user\":" + rest + "}"; break;
    case 2: doc = "{\"plan\":" + rest + "}"; break;
    case 3: doc = "{\"regions\":" + rest + "}"; break;
    case 4: doc = "{\"remote_config\":" + rest + "}"; break;
    case 5: doc = "{\"remote_config\":{\"games\":" + rest + "}}"; break;
    case 6: doc = "{\"regions\":[{" + rest + "}]}"; break;
    default: {
      auto t = parseRFC3339(rest);
      if (t) {
        auto again = parseRFC3339(formatRFC3339(*t));
        if (!again || !(*again == *t)) std::abort();
      }
      return 0;
    }
  }

  auto cfg = decodeAppConfig(doc);
  if (!cfg) return 0;
  const std::string text = encodeAppConfig(*cfg);
  auto again = decodeAppConfig(text);
  if (!again || encodeAppConfig(*again) != text) std::abort();

  const auto& rc = cfg->RemoteConfig;
  checkVersions(rc.MinAppVersion, rc.LatestAppVersion);
  checkVersions(std::string(kAppVersion), rc.MinAppVersion);
  return 0;
}
