#include "app/instance.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>

#include "app/ui_listener.h"

namespace orvik::app {
namespace {

using std::chrono::milliseconds;

// A clock whose sleeps return at once and move its time by what they asked for, so a test sees
// exactly how long the code under test waited.
class StepClock final : public Clock {
 public:
  Mono now() override { return Mono{} + slept; }
  Wall wallNow() override { return Wall{} + std::chrono::duration_cast<std::chrono::system_clock::duration>(slept); }
  bool sleepFor(Duration d, std::stop_token = {}) override {
    slept += d;
    return true;
  }
  std::unique_ptr<Ticker> ticker(Duration) override { return nullptr; }
  Duration slept{};
};

template <class Fn>
Clock::Duration pumped(StepClock& clock, Fn fn) {
  fn();
  return clock.slept;
}

struct Fake {
  StepClock clock;
  int answers = 0;  // how many probes answer before the port goes quiet
  bool always = false;
  std::vector<milliseconds> limits;
  std::vector<std::string> opened;
  Result<std::string> token = std::string("tok");
  InstanceEnv env() {
    InstanceEnv e{clock};
    e.probe = [this](milliseconds limit) {
      limits.push_back(limit);
      if (always) return true;
      if (answers == 0) return false;
      answers--;
      return true;
    };
    e.readToken = [this] {
      tokenReads++;
      return token;
    };
    e.openWindow = [this](std::string_view url) { opened.emplace_back(url); };
    e.checkListener = [this] { return listener; };
    e.msgBox = [this](std::string_view text) { boxes.emplace_back(text); };
    return e;
  }
  Result<> listener;  // what the listener check says
  int tokenReads = 0;
  std::vector<std::string> boxes;
};

// A squatter on the port (another program's listener): no start hands it the window's address
// or reads the token for it, and the user is told whose it is. Before, all three opened the
// window at the squatter's address with the token.
TEST(InstanceTest, NothingHandedToAnotherProgramsListener) {
  const std::string want = std::string(kErrPortNotOurs) + "/tmp/squatter (process 42)";
  struct Case {
    const char* name;
    std::function<bool(InstanceEnv&)> start;
  } cases[] = {
      {"forward", [](InstanceEnv& e) { return forwardToRunning(e); }},
      {"task start", [](InstanceEnv& e) { return waitForTaskInstance(e); }},
      {"elevated start", [](InstanceEnv& e) { return waitForElevatedInstance(e, "tok"); }},
  };
  for (const Case& c : cases) {
    Fake f;
    f.always = true;
    f.listener = fail("/tmp/squatter (process 42)");
    InstanceEnv env = f.env();
    bool found = false;
    pumped(f.clock, [&] { found = c.start(env); });
    EXPECT_TRUE(found) << c.name << ": the start must not go on as if nothing listened";
    EXPECT_TRUE(f.opened.empty()) << c.name;
    EXPECT_EQ(f.tokenReads, 0) << c.name;
    EXPECT_EQ(f.boxes, std::vector<std::string>{want}) << c.name;
  }
}

TEST(InstanceTest, WaitPortStopsAtTheFirstQuietTry) {
  Fake f;
  f.answers = 3;
  InstanceEnv env = f.env();
  EXPECT_EQ(pumped(f.clock, [&] { waitPortFree(env); }), 750ms);
  EXPECT_EQ(f.limits, std::vector<milliseconds>(4, 200ms));
}

TEST(InstanceTest, WaitPortGivesUpAfterSixtyRounds) {
  Fake f;
  f.always = true;
  InstanceEnv env = f.env();
  EXPECT_EQ(pumped(f.clock, [&] { waitPortFree(env); }), 60 * 250ms);
  EXPECT_EQ(f.limits.size(), 60u);
}

TEST(InstanceTest, ForwardOpensTheRunningInstancesWindow) {
  Fake f;
  f.answers = 1;
  InstanceEnv env = f.env();
  EXPECT_TRUE(forwardToRunning(env));
  EXPECT_EQ(f.limits, std::vector<milliseconds>{300ms});
  EXPECT_EQ(f.opened, std::vector<std::string>{"http://127.0.0.1:51888/?t=tok"});

  Fake unreadable;
  unreadable.answers = 1;
  unreadable.token = fail("read ui.token: no such file");
  InstanceEnv e2 = unreadable.env();
  EXPECT_TRUE(forwardToRunning(e2));  // an instance runs: end without a window
  EXPECT_TRUE(unreadable.opened.empty());

  Fake none;
  InstanceEnv e3 = none.env();
  EXPECT_FALSE(forwardToRunning(e3));
  EXPECT_TRUE(none.opened.empty());
}

TEST(InstanceTest, TaskStartWaitsThenOpensWithTheFileToken) {
  Fake f;
  f.answers = 0;
  InstanceEnv env = f.env();
  int calls = 0;
  env.probe = [&](milliseconds) { return ++calls == 5; };
  bool ok = false;
  EXPECT_EQ(pumped(f.clock, [&] { ok = waitForTaskInstance(env); }), 4 * 250ms + 200ms);
  EXPECT_TRUE(ok);
  EXPECT_EQ(f.opened, std::vector<std::string>{"http://127.0.0.1:51888/?t=tok"});
}

TEST(InstanceTest, ElevatedStartUsesOwnTokenAndGivesUpAfter120) {
  Fake f;
  f.answers = 2;
  InstanceEnv env = f.env();
  EXPECT_TRUE(waitForElevatedInstance(env, "mine"));
  EXPECT_EQ(f.opened, std::vector<std::string>{"http://127.0.0.1:51888/?t=mine"});

  Fake never;
  InstanceEnv e2 = never.env();
  bool ok = true;
  EXPECT_EQ(pumped(never.clock, [&] { ok = waitForElevatedInstance(e2, "x"); }), 120 * 250ms);
  EXPECT_FALSE(ok);
  EXPECT_EQ(never.limits.size(), 120u);
  EXPECT_TRUE(never.opened.empty());
}

TEST(InstanceTest, PortAnswersOnlyWhileSomeoneListens) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  uint16_t port = acc.local_endpoint().port();
  EXPECT_TRUE(portAnswers(port, 200ms));
  acc.close();
  EXPECT_FALSE(portAnswers(port, 200ms));
}

TEST(InstanceTest, ClientWindowOptions) {
  sys::WindowOptions o = clientWindowOptions();
  EXPECT_EQ(o.sizeArg, "--window-size=1120,760");
  EXPECT_TRUE(o.profileDir.ends_with("OrvikLane" + std::string(1, layout::kSep) + "window")) << o.profileDir;
  EXPECT_FALSE(o.fallbackNoConsole);
}

}  // namespace
}  // namespace orvik::app
