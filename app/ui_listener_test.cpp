#include "app/ui_listener.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "base/text.h"
#include "layout/layout.h"
#include "sys/listener_owner.h"
#include "sys/self.h"

namespace orvik::app {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The owner of a real listening socket (this test program) from the TCP table, and its image
// path: the owner tables and QueryFullProcessImageNameW under Wine, /proc on Linux.
TEST(UiListenerTest, TheListenersProgramDecides) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = listener.local_endpoint().port();
  const std::string self = sys::selfPath();
  auto pids = sys::tcpListeners(port);
  ASSERT_TRUE(pids) << pids.error().text();
  if (*pids == std::vector<uint32_t>{0}) {
    // Wine's GetExtendedTcpTable names no owner for a listening socket; the check then refuses.
    EXPECT_FALSE(checkUiListener(port, self));
    GTEST_SKIP() << "UiListenerTest.TheListenersProgramDecides: Wine's TCP table gives no owner process";
  }

  auto ours = checkUiListener(port, self);
  EXPECT_TRUE(ours) << ours.error().text();

  const std::string elsewhere = layout::join(layout::dirName(self), "elsewhere") + "/" + std::string(layout::kProgramFileName);
  auto theirs = checkUiListener(port, elsewhere);
  ASSERT_FALSE(theirs);
  EXPECT_NE(theirs.error().text().find(std::string(baseName(self))), std::string::npos) << theirs.error().text();
  // The installed program is not this test program.
  EXPECT_FALSE(checkUiListener(port));

  listener.close();
  auto none = checkUiListener(port, self);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no program listens");
}

}  // namespace
}  // namespace orvik::app
