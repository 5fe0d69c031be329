#include "sys/posix/capture_routes.h"

#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/posix/capture_testing.h"

namespace orvik::sys::capture {
namespace {

using testing::bareDir;
using testing::inChild;
using testing::readLine;

TEST(CaptureRoutesTest, RangesBecomeTheirPrefixes) {
  struct {
    uint32_t lo, hi;
    std::vector<std::string> want;
  } cases[] = {
      {0x0a000000, 0x0affffff, {"10.0.0.0/8"}},
      {0xac100000, 0xac1fffff, {"172.16.0.0/12"}},
      {0xe0000000, 0xffffffff, {"224.0.0.0/3"}},
      {0, 0xffffffff, {"0.0.0.0/0"}},
      {0x01020304, 0x01020304, {"1.2.3.4/32"}},
      {0x01020303, 0x01020304, {"1.2.3.3/32", "1.2.3.4/32"}},
      {0x01020300, 0x01020305, {"1.2.3.0/30", "1.2.3.4/31"}},
  };
  for (const auto& c : cases) EXPECT_EQ(rangePrefixes(c.lo, c.hi), c.want) << c.lo << "-" << c.hi;
}

TEST(CaptureRecordTest, RestoresOnlyNumericNetworkSysctls) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: writes sysctls in a network namespace of its own";
  const std::string dir = bareDir() + "/record";
  const std::string file = dir + "/sysctl";
  EXPECT_EQ(inChild([&] {
              if (unshare(CLONE_NEWNET) != 0) return std::string("netns");
              const std::string rp = "/proc/sys/net/ipv4/conf/lo/rp_filter";
              std::ofstream(rp) << "2\n";
              auto r = recordSysctls(file, {{rp, "1"}, {"/proc/sys/net/../kernel/hostname", "1"}, {rp, "x; rm"}});
              if (!r) return r.error().text();
              // A hand-written line naming another file is ignored as well.
              std::ofstream(file, std::ios::app) << "/etc/hostname 1\n";
              int n = restoreRecordedSysctls(file);
              return std::to_string(n) + " " + readLine(rp) + " " + std::to_string(std::filesystem::exists(file));
            }),
            "1 1 0");
  // A record in a folder that others may write to is not read.
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  EXPECT_EQ(inChild([&] {
              if (unshare(CLONE_NEWNET) != 0) return std::string("netns");
              std::ofstream(file) << "/proc/sys/net/ipv4/conf/lo/rp_filter 1\n";
              return std::to_string(restoreRecordedSysctls(file));
            }),
            "0");
  std::filesystem::remove_all(bareDir());
}

}  // namespace
}  // namespace orvik::sys::capture
