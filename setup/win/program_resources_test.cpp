// The installer program as built: its manifest and version resource agree with the version the
// program reports, and the manifest asks for what its boxes need.
#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "layout/layout.h"
#include "sys/self.h"

namespace orvik::setup {
namespace {

TEST(ProgramResourcesTest, InstallerManifestAndVersion) {
  orvik::testing::ProgramResources r =
      orvik::testing::programResources(layout::join(layout::dirName(sys::selfPath()), "OrvikLane-Setup.exe"));
  EXPECT_EQ(r.productVersion, layout::kAppVersion);
  const std::string want[] = {
      "version=\"" + std::string(layout::kAppVersion) + ".0\"",
      "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2, PerMonitor</dpiAwareness>",
      "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>",
      "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
      "level=\"asInvoker\"",
  };
  for (const std::string& w : want) EXPECT_NE(r.manifest.find(w), std::string::npos) << w << "\n" << r.manifest;
}

}  // namespace
}  // namespace orvik::setup
