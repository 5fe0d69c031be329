#include "app/cmdline.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvik::app {
namespace {

TEST(CommandLineTest, Table) {
  struct Case {
    std::vector<std::string> args;
    CommandLine want;
  } cases[] = {
      {{}, {}},
      {{"--uninstall"}, {.uninstall = true}},
      {{"x", "--no-window", "y"}, {.noWindow = true}},
      {{"--wait-port", "--token=abc"}, {.token = "abc", .waitPort = true}},
      {{"--token=first", "--token=second"}, {.token = "second"}},
      {{"--token=first", "--token="}, {.token = ""}},  // empty counts as none, and the last wins
      {{"--token=a=b"}, {.token = "a=b"}},
      // Matched as a whole: look-alikes do nothing.
      {{"--no-window=1", "--uninstall ", "-uninstall", "--TOKEN=x", "--wait-ports"}, {}},
      {{"--token=t", "--no-window", "--wait-port", "--uninstall"}, {true, "t", true, true}},
  };
  for (const Case& c : cases) {
    CommandLine got = parseCommandLine(c.args);
    std::string ctx = ::testing::PrintToString(c.args);
    EXPECT_EQ(got.uninstall, c.want.uninstall) << ctx;
    EXPECT_EQ(got.token, c.want.token) << ctx;
    EXPECT_EQ(got.noWindow, c.want.noWindow) << ctx;
    EXPECT_EQ(got.waitPort, c.want.waitPort) << ctx;
  }
}

}  // namespace
}  // namespace orvik::app
