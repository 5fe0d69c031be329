#include "setup/setup_shell.h"

#include <gtest/gtest.h>

#include "layout/layout.h"
#include "sys/command_recorder.h"

namespace orvik::setup {
namespace {

TEST(SetupShellTest, BoxTitleAndWindow) {
  std::string title;
  uint32_t flags = 0;
  sys::setBoxFunc([&](std::string_view, std::string_view t, uint32_t f) {
    title = t;
    flags = f;
    return 1;
  });
  msgBox("x");
  sys::setBoxFunc(nullptr);
  EXPECT_EQ(title, "نصب اورویک لین");
  EXPECT_EQ(flags, 0x00150010u);

  sys::WindowOptions o = setupWindowOptions();
  EXPECT_EQ(o.sizeArg, "--window-size=600,680");
  EXPECT_EQ(o.profileDir, layout::join(layout::tempDir(), "orviklane-setup-window"));
  sys::RecordingRunner rec;
  sys::openWindowWith("http://127.0.0.1:1/?t=x", o, {}, rec);
  ASSERT_EQ(rec.commands().size(), 1u);
  EXPECT_TRUE(rec.commands()[0].noConsole);  // the installer's fallback runs hidden
}

}  // namespace
}  // namespace orvik::setup
