#include "wg/tunnel.h"
#include "wg/tunnel_test_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "wg/constants.h"
#include "wg/errors.h"
#include "wg/handshake.h"
#include "wg/testing/build_time_clock.h"
#include "wg/testing/responder.h"

namespace orvik::wg {


namespace {

using testing::Responder;
using testing::serverSession;

const std::array<uint8_t, 4> kClientAddr{10, 7, 0, 2};
const std::array<uint8_t, 4> kServerAddr{10, 7, 0, 1};

TEST(PaddingTest, RoundsToSixteenWithinTheMtu) {
  struct Case {
    size_t len;
    int mtu;
    size_t want;
  } cases[] = {
      {0, 1340, 0},       {1, 1340, 16},      {16, 1340, 16},     {17, 1340, 32},   {1335, 1340, 1340},
      {1340, 1340, 1340}, {1341, 1340, 1344}, {1400, 1340, 1408}, {1, 0, 16},       {1335, 0, 1344},
      {1335, -5, 1344},   {30, 20, 32},       {20, 30, 30},       {1337, 1338, 1338},
  };
  for (const auto& c : cases) EXPECT_EQ(paddedLength(c.len, c.mtu), c.want) << c.len << " bytes, MTU " << c.mtu;
}

// A tunnel on a manual clock against a scripted server on a loopback socket. Every datagram the
// tunnel writes is on the server socket by the time the tick (or Send) that wrote it returns.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = sys::UdpSocket::listen({{127, 0, 0, 1}, 0});
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    cfg_.PrivateKey = client_.priv;
    cfg_.PeerPublic = serverKeys_.pub;
    cfg_.Address = kClientAddr;
    cfg_.Endpoint = server_->localAddr().str();
    cfg_.Keepalive = 0s;
  }

  void TearDown() override {
    if (tun_) tun_->Close();
    tun_.reset();
  }

  void start() {
    auto t = Tunnel::New(
        [this](std::span<uint8_t> p) {
          std::lock_guard lk(mu_);
          received_.emplace_back(p.begin(), p.end());
          cv_.notify_all();
        },
        [this](const Error& e) {
          std::lock_guard lk(mu_);
          errors_.push_back(e);
          cv_.notify_all();
        },
        cfg_, clock_);
    ASSERT_TRUE(t) << t.error().text();
    tun_ = std::move(*t);
    tun_->OnLost([this](const Error& e) {
      std::lock_guard lk(mu_);
      lost_.push_back(e);
      cv_.notify_all();
    });
    tun_->Start();
  }

  // One timer period, returning once the timer task has handled it: it waits for the next.
  void tick(int n = 1) {
    for (int i = 0; i < n; i++) {
      auto limit = std::chrono::steady_clock::now() + 10s;
      while (clock_.tickerWaits() == 0) {  // the timer task has not yet begun
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "timer task did not start";
        std::this_thread::sleep_for(1ms);
      }
      uint64_t before = clock_.tickerWaits();
      clock_.advance(1s);
      while (clock_.tickerWaits() == before) {
        ASSERT_LT(std::chrono::steady_clock::now(), limit) << "timer task did not tick";
        std::this_thread::sleep_for(1ms);
      }
    }
  }

  // The next datagram from the tunnel, or an empty buffer when none comes within `wait`.
  std::vector<uint8_t> next(std::chrono::milliseconds wait = 2000ms) {
    std::vector<uint8_t> buf(65535);
    sys::UdpAddr from;
    auto n = server_->recvFrom(buf, from, wait);
    if (!n) return {};
    client_addr_ = from;
    buf.resize(*n);
    return buf;
  }
  // What is already waiting on the server socket.
  std::vector<std::vector<uint8_t>> pending() {
    std::vector<std::vector<uint8_t>> out;
    for (auto d = next(30ms); !d.empty(); d = next(30ms)) out.push_back(std::move(d));
    return out;
  }
  std::vector<uint8_t> nextInit() {
    auto d = next();
    EXPECT_EQ(d.size(), messageInitiationSize);
    EXPECT_TRUE(!d.empty() && d[0] == messageInitiationType);
    return d;
  }
  void toClient(std::span<const uint8_t> d) { ASSERT_TRUE(server_->sendTo(d, client_addr_)); }

  // Answers `init` and returns the server's keys; the tunnel's first transport message (the
  // keepalive or the queue) follows.
  serverSession answer(std::span<const uint8_t> init) {
    auto r = responder_.respond(init);
    EXPECT_TRUE(r) << r.error().text();
    toClient(r->msg);
    return r->keys;
  }
  // Brings the tunnel up and consumes its first keepalive.
  serverSession up() {
    start();
    auto keys = answer(nextInit());
    auto ka = next();
    EXPECT_EQ(ka.size(), messageKeepaliveSize);
    EXPECT_TRUE(Responder::open(keys, ka));
    return keys;
  }

  std::vector<uint8_t> waitReceived(size_t i) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 5s, [&] { return received_.size() > i; })) return {};
    return received_[i];
  }
  std::optional<Error> waitError() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 5s, [&] { return !errors_.empty(); })) return std::nullopt;
    return errors_.front();
  }
  std::vector<Error> waitLost(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 5s, [&] { return lost_.size() >= n; });
    return lost_;
  }
  size_t receivedCount() {
    std::lock_guard lk(mu_);
    return received_.size();
  }

  std::vector<uint8_t> packet(std::string_view text, uint16_t port = 4000) {
    return testing::udpPacket(kClientAddr, port, kServerAddr, 7,
                              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  std::vector<uint8_t> fromServer(std::string_view text) {
    return testing::udpPacket(kServerAddr, 7, kClientAddr, 4000,
                              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  void deliversTheGoodMessagesOfABurst(bool oneBatch);

  // Work takes time on it, as on a real machine: what a tick stamps lies after the tick.
  testing::BuildTimeClock clock_;
  testing::x25519KeyPair client_ = testing::newX25519KeyPair();
  testing::x25519KeyPair serverKeys_ = testing::newX25519KeyPair();
  Responder responder_{serverKeys_.priv, client_.pub};
  Config cfg_;
  std::unique_ptr<sys::UdpSocket> server_;
  sys::UdpAddr client_addr_;
  std::unique_ptr<Tunnel> tun_;

  std::mutex mu_;  // guards received_, errors_, lost_
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> received_;
  std::vector<Error> errors_;
  std::vector<Error> lost_;
};

TEST_F(TunnelTest, NewNeedsReceiveCallbackAndResolvableEndpoint) {
  EXPECT_FALSE(Tunnel::New(nullptr, nullptr, cfg_, clock_));
  Config bad = cfg_;
  bad.Endpoint = "127.0.0.1:51820 # comment";
  EXPECT_FALSE(Tunnel::New([](std::span<uint8_t>) {}, nullptr, bad, clock_));
  auto t = Tunnel::New([](std::span<uint8_t>) {}, nullptr, cfg_, clock_);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->RemoteAddr(), server_->localAddr());
  EXPECT_GT((*t)->LocalPort(), 0);
  EXPECT_TRUE(next(50ms).empty()) << "New must not send";
}

TEST_F(TunnelTest, RetransmitsEveryFiveSecondsWithFreshInitiation) {
  start();
  auto first = nextInit();
  tick(4);
  EXPECT_TRUE(pending().empty());
  tick();
  auto second = nextInit();
  EXPECT_NE(std::vector(first.begin() + 4, first.begin() + 8), std::vector(second.begin() + 4, second.begin() + 8));
  EXPECT_NE(std::vector(first.begin() + 8, first.begin() + 40), std::vector(second.begin() + 8, second.begin() + 40));
  tick(4);
  EXPECT_TRUE(pending().empty());
  tick();
  nextInit();
  EXPECT_FALSE(tun_->Up());
}

TEST_F(TunnelTest, GivesUpAfterNinetySecondsEmptiesQueueAndTriesAgain) {
  start();
  nextInit();
  tun_->Send(packet("lost 1"));
  tun_->Send(packet("lost 2"));
  size_t inits = 1;
  for (int s = 1; s <= 90; s++) {
    tick();
    inits += pending().size();
  }
  EXPECT_EQ(inits, 1u + 90 / 5);
  EXPECT_EQ(TunnelTestAccess::queued(*tun_), 2u);
  tick();  // 91 s: more than 90 s into the attempt
  auto err = waitError();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(errs::HandshakeTimedOut));
  EXPECT_EQ(err->text(), "handshake timed out");
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(TunnelTestAccess::queued(*tun_), 0u);
  EXPECT_EQ(tun_->Stats().Dropped.GaveUp, 2u);
  tick(30);
  EXPECT_TRUE(pending().empty()) << "after a give-up only new data starts an attempt";
  tun_->Send(packet("new"));  // a new attempt
  auto keys = answer(nextInit());
  auto first = Responder::open(keys, next());
  ASSERT_TRUE(first);
  EXPECT_EQ(testing::udpPayload(*first), testing::udpPayload(packet("new"))) << "the dropped queue must not be sent";
  EXPECT_TRUE(tun_->Up());
}

// A game's packets that waited a second or more for keys are dropped, not delivered late.
TEST_F(TunnelTest, PacketsThatWaitedForKeysTooLongAreDroppedNotSent) {
  start();
  auto first = nextInit();
  tun_->Send(packet("old 1"));
  tun_->Send(packet("old 2"));
  tick(2);
  tun_->Send(packet("fresh"));
  auto keys = answer(first);  // 2 s late
  auto d = Responder::open(keys, next());
  ASSERT_TRUE(d);
  EXPECT_EQ(testing::udpPayload(*d), testing::udpPayload(packet("fresh")));
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(tun_->Stats().Dropped.Stale, 2u);
}

// With the relay gone, keys are not kept past three times the reject age.
TEST_F(TunnelTest, KeysAreWipedFiveHundredFortySecondsAfterTheHandshake) {
  up();
  tick(539);
  EXPECT_TRUE(TunnelTestAccess::hasKeys(*tun_));
  tick();
  EXPECT_FALSE(TunnelTestAccess::hasKeys(*tun_));
  EXPECT_FALSE(tun_->Up());
}

TEST_F(TunnelTest, QueuedPacketsGoOutInOrderAfterTheResponse) {
  start();
  auto init = nextInit();
  for (int i = 0; i < 257; i++) tun_->Send(packet("packet " + std::to_string(i)));
  EXPECT_TRUE(pending().empty()) << "queued packets must not trigger another initiation within 5 s";
  auto keys = answer(init);
  for (int i = 0; i < 256; i++) {
    auto d = next();
    ASSERT_GT(d.size(), messageKeepaliveSize) << "packet " << i;
    uint64_t counter = 0;
    for (int b = 7; b >= 0; b--) counter = counter << 8 | d[8 + b];
    EXPECT_EQ(counter, uint64_t(i));
    auto plain = Responder::open(keys, d);
    ASSERT_TRUE(plain);
    auto want = packet("packet " + std::to_string(i));
    EXPECT_EQ(plain->size(), paddedLength(want.size(), cfg_.MTU));
    EXPECT_EQ(testing::udpPayload(*plain), testing::udpPayload(want));
  }
  EXPECT_TRUE(pending().empty()) << "the 257th packet is dropped";
  auto st = tun_->Stats();
  EXPECT_EQ(st.Dropped.QueueFull, 1u);
  EXPECT_EQ(st.TxBytes, [&] {
    uint64_t sum = 0;
    for (int i = 0; i < 256; i++) sum += packet("packet " + std::to_string(i)).size();
    return sum;
  }());
}

TEST_F(TunnelTest, RekeysAtOneHundredTwentySecondsAndRefusesKeysAtOneEighty) {
  auto keys = up();
  auto st = tun_->Stats();
  EXPECT_EQ(st.LastHandshake, clock_.now());
  tick(119);
  EXPECT_TRUE(pending().empty());
  tick();  // 120 s
  nextInit();
  EXPECT_TRUE(tun_->Up());
  // Still accepted while younger than 180 s.
  toClient(Responder::seal(keys, fromServer("young")));
  EXPECT_EQ(testing::udpPayload(waitReceived(0)), testing::udpPayload(fromServer("young")));
  tick(59);  // 179 s
  EXPECT_TRUE(tun_->Up());
  pending();
  tick();  // 180 s
  EXPECT_FALSE(tun_->Up());
  auto retransmit = nextInit();
  toClient(Responder::seal(keys, fromServer("expired")));
  tun_->Send(packet("waits"));
  EXPECT_TRUE(pending().empty()) << "expired keys must not send";
  // New keys: the queued packet goes out, and only what arrives under them is delivered.
  auto fresh = answer(retransmit);
  auto d = next();
  auto plain = Responder::open(fresh, d);
  ASSERT_TRUE(plain);
  EXPECT_EQ(testing::udpPayload(*plain), testing::udpPayload(packet("waits")));
  toClient(Responder::seal(fresh, fromServer("fresh")));
  EXPECT_EQ(testing::udpPayload(waitReceived(1)), testing::udpPayload(fromServer("fresh")));
  EXPECT_EQ(receivedCount(), 2u);
}

// A rekey made at a tick ages from that tick: the next one is due 120 s later, on the tick,
// however long building the initiation and taking the response took.
TEST_F(TunnelTest, RekeysEveryHundredTwentySecondsOnTheTick) {
  up();
  tick(120);
  answer(nextInit());
  EXPECT_EQ(next().size(), messageKeepaliveSize);
  tick(119);
  EXPECT_TRUE(pending().empty());
  tick();  // 240 s
  EXPECT_EQ(nextInit().size(), messageInitiationSize);
}

// The relay starts a handshake of its own: the tunnel answers as the responder and sends under
// the new keys only once the relay has sent under them. A replayed initiation, or one older than
// the last answered, gets no answer.
TEST_F(TunnelTest, TheRelaysOwnInitiationIsAnsweredOnceAndItsKeysTakenWhenItSends) {
  auto old = up();
  auto older = createInit(serverKeys_.priv, client_.pub, clock_);
  auto init = createInit(serverKeys_.priv, client_.pub, clock_);
  ASSERT_TRUE(older && init);
  toClient(init->msg);
  auto resp = next();
  ASSERT_EQ(resp.size(), messageResponseSize);
  ASSERT_EQ(resp[0], messageResponseType);
  auto kp = consumeResponse(init->hs, serverKeys_.priv, resp, serverKeys_.pub, Key(), clock_);
  ASSERT_TRUE(kp) << kp.error().text();
  serverSession fresh{kp->send, kp->recv, kp->localIndex, kp->remoteIndex};
  // Not confirmed yet: the tunnel still sends under the old keys.
  tun_->Send(packet("before the relay sent"));
  auto d = next();
  EXPECT_TRUE(Responder::open(old, d)) << "a responder must not send first under its new keys";
  for (auto replay : {std::span<const uint8_t>(init->msg), std::span<const uint8_t>(older->msg)}) {
    toClient(replay);
    EXPECT_TRUE(next(100ms).empty()) << "a replayed or older initiation was answered";
  }
  EXPECT_EQ(tun_->Stats().Dropped.RefusedInitiation, 2u);
  // The relay sends under its keys: delivered, and ours from now on.
  toClient(Responder::seal(fresh, fromServer("new keys")));
  EXPECT_EQ(testing::udpPayload(waitReceived(0)), testing::udpPayload(fromServer("new keys")));
  EXPECT_EQ(next(200ms).size(), messageKeepaliveSize) << "the new keys greet with a keepalive";
  tun_->Send(packet("after"));
  auto plain = Responder::open(fresh, next());
  ASSERT_TRUE(plain);
  EXPECT_EQ(testing::udpPayload(*plain), testing::udpPayload(packet("after")));
  // The old keys still receive what was under way.
  toClient(Responder::seal(old, fromServer("late")));
  EXPECT_EQ(testing::udpPayload(waitReceived(1)), testing::udpPayload(fromServer("late")));
}

TEST_F(TunnelTest, CookieReplyPutsMac2OnInitiationsWhileTheCookieIsFresh) {
  const testing::Cookie cookie{7, 7, 7, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto holds = [&] {
    auto limit = std::chrono::steady_clock::now() + 2s;
    while (!TunnelTestAccess::holdsCookie(*tun_) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(1ms);
    return TunnelTestAccess::holdsCookie(*tun_);
  };
  start();
  auto first = nextInit();
  EXPECT_FALSE(testing::hasMac2Of(first, cookie));
  // A reply sealed for another initiation's mac1 (the index is ours) goes first: had it been
  // taken, its cookie would be in mac2 and the real reply refused as a second one.
  auto stranger = first;
  stranger[initiationLayout::mac1] ^= 1;
  const testing::Cookie forged{0xf0, 0x0d};
  toClient(testing::cookieReply(serverKeys_.pub, stranger, forged));
  toClient(testing::cookieReply(serverKeys_.pub, first, cookie));
  ASSERT_TRUE(holds());
  EXPECT_TRUE(pending().empty()) << "the retransmission waits for its time";
  tick(5);
  auto second = nextInit();
  EXPECT_TRUE(testing::hasMac2Of(second, cookie));
  EXPECT_FALSE(testing::hasMac2Of(second, forged));
  answer(second);
  EXPECT_EQ(next().size(), messageKeepaliveSize);
  EXPECT_TRUE(tun_->Up());
  // The rekey 120 s after the handshake comes 125 s after the cookie: no mac2 any more.
  tick(120);
  auto rekey = nextInit();
  EXPECT_FALSE(testing::hasMac2Of(rekey, cookie));
  EXPECT_TRUE(std::all_of(rekey.begin() + initiationLayout::mac2, rekey.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(TunnelTest, LateResponseToReplacedInitiationIsIgnored) {
  start();
  auto first = nextInit();
  tick(5);
  auto second = nextInit();
  auto stale = responder_.respond(first);
  ASSERT_TRUE(stale);
  toClient(stale->msg);
  auto keys = answer(second);
  // Handled in order: had the stale one been taken, the second would find nothing in flight.
  auto ka = next();
  EXPECT_EQ(ka.size(), messageKeepaliveSize);
  EXPECT_TRUE(Responder::open(keys, ka));
  EXPECT_FALSE(Responder::open(stale->keys, ka));
  EXPECT_TRUE(tun_->Up());
}

struct KeepaliveCase {
  int keepaliveSeconds;
  // Seconds after the handshake; a packet is sent just after the tick of 11 s, so the interval
  // after it has passed at the first tick past 11 s + the keepalive. The relay's answer to it,
  // data with nothing sent after it, owes a keepalive 10 s on (at 22 s), whatever the interval.
  std::vector<int> keepaliveAt;
};

class TunnelKeepaliveTest : public TunnelTest, public ::testing::WithParamInterface<KeepaliveCase> {};

TEST_P(TunnelKeepaliveTest, SendsAfterIdleIntervalOnly) {
  cfg_.Keepalive = std::chrono::seconds(GetParam().keepaliveSeconds);
  auto keys = up();
  std::vector<int> got;
  for (int s = 1; s <= 40; s++) {
    if (s == 12) {
      tun_->Send(packet("traffic resets the idle time"));
      auto d = next();
      ASSERT_GT(d.size(), messageKeepaliveSize);
      // Answered, as a live relay's game server would: an unanswered packet starts a handshake.
      toClient(Responder::seal(keys, fromServer("answer")));
      waitReceived(0);
    }
    tick();
    for (auto& d : pending()) {
      EXPECT_EQ(d.size(), messageKeepaliveSize);
      EXPECT_TRUE(Responder::open(keys, d));
      got.push_back(s);
    }
  }
  EXPECT_EQ(got, GetParam().keepaliveAt);
  EXPECT_EQ(tun_->Stats().TxBytes, packet("traffic resets the idle time").size()) << "keepalives add nothing";
}

INSTANTIATE_TEST_SUITE_P(Intervals, TunnelKeepaliveTest,
                         ::testing::Values(KeepaliveCase{10, {10, 22, 32}}, KeepaliveCase{25, {22}},
                                           KeepaliveCase{0, {22}}, KeepaliveCase{-3, {22}}));

// A relay that only talks (a game server streaming to a silent player) hears from us every
// 10 s, so that it never starts handshakes of its own; without data from it nothing is owed.
TEST_F(TunnelTest, DataFromTheRelayWithNothingSentIsAnsweredByAKeepaliveAfterTenSeconds) {
  auto keys = up();
  std::vector<int> got;
  for (int s = 1; s <= 45; s++) {
    if (s <= 30) {
      toClient(Responder::seal(keys, fromServer("stream")));
      waitReceived(size_t(s - 1));
    }
    tick();
    for (auto& d : pending()) {
      EXPECT_EQ(d.size(), messageKeepaliveSize);
      got.push_back(s);
    }
  }
  // The first datagram arrives with the handshake, the next after a keepalive just after its
  // tick: 10 s have passed at the tick after.
  EXPECT_EQ(got, (std::vector<int>{10, 21, 32}));
}

TEST_F(TunnelTest, KeysAtSendCounterLimitAreNotUsed) {
  auto keys = up();
  TunnelTestAccess::setSendCounter(*tun_, sendCounterLimit - 1);
  tun_->Send(packet("last one"));
  auto d = next();
  auto plain = Responder::open(keys, d);
  ASSERT_TRUE(plain);
  EXPECT_EQ(testing::udpPayload(*plain), testing::udpPayload(packet("last one")));
  tun_->Send(packet("needs new keys"));
  auto init = nextInit();
  EXPECT_TRUE(pending().empty());
  auto fresh = answer(init);
  auto queued = Responder::open(fresh, next());
  ASSERT_TRUE(queued);
  EXPECT_EQ(testing::udpPayload(*queued), testing::udpPayload(packet("needs new keys")));
}

// A mixed burst from the server, through the socket or handed over as one batch read: only the
// good messages are delivered, in order, trimmed to their IPv4 length, each once.
void TunnelTest::deliversTheGoodMessagesOfABurst(bool oneBatch) {
  auto keys = up();
  auto before = tun_->Stats();
  std::vector<std::vector<uint8_t>> burst;
  // A keepalive: counted as received, never delivered.
  burst.push_back(Responder::seal(keys, {}));
  // A 60-byte packet padded to 64: delivered as 60.
  auto p60 = fromServer(std::string(32, 'a'));
  ASSERT_EQ(p60.size(), 60u);
  auto padded = p60;
  padded.resize(64);
  burst.push_back(Responder::seal(keys, padded));
  // A header claiming 100 bytes in a 64-byte plaintext: delivered whole.
  auto liar = padded;
  liar[2] = 0;
  liar[3] = 100;
  auto liarMsg = Responder::seal(keys, liar);
  burst.push_back(liarMsg);
  burst.push_back(liarMsg);  // replayed: dropped
  // Not IPv4, and too short: dropped.
  std::vector<uint8_t> v6(40, 0);
  v6[0] = 0x60;
  burst.push_back(Responder::seal(keys, v6));
  std::vector<uint8_t> stub(19, 0);
  stub[0] = 0x45;
  burst.push_back(Responder::seal(keys, stub));
  // A wrong key, an unknown index, a flipped bit and a cut-off message: dropped.
  serverSession forged = keys;
  forged.send = Key();
  burst.push_back(Responder::seal(forged, fromServer("forged")));
  serverSession other = keys;
  other.remoteIndex ^= 1;
  burst.push_back(Responder::seal(other, fromServer("other index")));
  auto flipped = Responder::seal(keys, fromServer("flipped"));
  flipped[20] ^= 1;
  burst.push_back(flipped);
  auto cut = Responder::seal(keys, fromServer("cut"));
  cut.resize(messageKeepaliveSize - 1);
  burst.push_back(cut);
  auto last = fromServer("last");
  burst.push_back(Responder::seal(keys, last));

  if (oneBatch) {
    TunnelTestAccess::receiveBatch(*tun_, burst);
  } else {
    for (const auto& d : burst) toClient(d);
  }
  EXPECT_EQ(waitReceived(0), p60);
  EXPECT_EQ(waitReceived(1), liar);
  EXPECT_EQ(waitReceived(2), last);
  EXPECT_EQ(receivedCount(), 3u);
  auto st = tun_->Stats();
  EXPECT_EQ(st.RxBytes - before.RxBytes, 64 + 64 + v6.size() + stub.size() + last.size());
  EXPECT_EQ(st.LastRx, clock_.now());
  // Each dropped message under its reason.
  const auto& d = st.Dropped;
  EXPECT_EQ(d.Replayed, 1u);
  EXPECT_EQ(d.NotIPv4, 2u);
  EXPECT_EQ(d.Unauthentic, 2u);  // the wrong key and the flipped bit
  EXPECT_EQ(d.UnknownReceiver, 1u);
  EXPECT_EQ(d.Malformed, 1u);
  EXPECT_EQ(d.ExpiredKeys, 0u);
}

TEST_F(TunnelTest, DeliversTrimmedPacketsOnceAndCountsKeepalives) { deliversTheGoodMessagesOfABurst(false); }

TEST_F(TunnelTest, OneBatchReadDeliversItsGoodMessagesWhateverSitsBetweenThem) {
  deliversTheGoodMessagesOfABurst(true);
}

// A response inside a batch: the messages behind it are opened with its keys, those before it
// found none yet.
TEST_F(TunnelTest, AResponseInsideABatchKeysOnlyTheMessagesBehindIt) {
  start();
  auto r = responder_.respond(nextInit());
  ASSERT_TRUE(r) << r.error().text();
  auto early = fromServer("early"), late = fromServer("late");
  std::vector<std::vector<uint8_t>> batch;
  batch.push_back(Responder::seal(r->keys, early));
  batch.emplace_back(r->msg.begin(), r->msg.end());
  batch.push_back(Responder::seal(r->keys, late));
  TunnelTestAccess::receiveBatch(*tun_, batch);
  EXPECT_EQ(waitReceived(0), late);
  EXPECT_EQ(receivedCount(), 1u);
  EXPECT_TRUE(tun_->Up());
}

// The counter of each transport message the tunnel wrote, after opening it with `keys`.
std::optional<uint64_t> counterOf(const serverSession& keys, std::span<const uint8_t> d) {
  if (d.size() < messageKeepaliveSize || !Responder::open(keys, d)) return std::nullopt;
  uint64_t counter = 0;
  for (int b = 7; b >= 0; b--) counter = counter << 8 | d[8 + b];
  return counter;
}

// Senders on several tasks at once, many more packets than the send ring holds: each packet goes
// out exactly once, each task's packets in its own order, and the counters on the wire rise one
// by one (so the replay window of any server sees them in order).
TEST_F(TunnelTest, ConcurrentSendersLoseNothingAndTheWireFollowsTheCounters) {
  auto keys = up();
  constexpr int kTasks = 4, kEach = 200;
  std::vector<std::vector<uint8_t>> wire;
  std::atomic<size_t> seen{0}, sent{0};
  std::thread reader([&] {
    while (wire.size() < size_t(kTasks * kEach)) {
      auto d = next(5000ms);
      if (d.empty()) return;
      wire.push_back(std::move(d));
      seen = wire.size();
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kTasks; t++)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        // No more in flight than the server socket's buffer surely holds.
        while (sent.load() - seen.load() > 64) std::this_thread::yield();
        sent++;
        tun_->Send(packet(std::to_string(t) + " " + std::to_string(i), uint16_t(4000 + t)));
      }
    });
  for (auto& s : senders) s.join();
  reader.join();
  ASSERT_EQ(wire.size(), size_t(kTasks * kEach));
  std::array<int, kTasks> nextOf{};
  uint64_t want = 1;  // 0 went with the keepalive of up()
  for (const auto& d : wire) {
    auto counter = counterOf(keys, d);
    ASSERT_TRUE(counter);
    EXPECT_EQ(*counter, want++);
    auto plain = Responder::open(keys, d);
    std::string text;
    for (uint8_t c : testing::udpPayload(*plain)) text.push_back(char(c));
    int t = std::stoi(text.substr(0, text.find(' ')));
    ASSERT_TRUE(t >= 0 && t < kTasks) << text;
    EXPECT_EQ(text, std::to_string(t) + " " + std::to_string(nextOf[t]++));
  }
}

// A batch before the keys queues in order; its flush goes out in batches, and a message the
// socket refuses (too long for a datagram) loses only itself and its counter.
TEST_F(TunnelTest, SendBatchQueuesInOrderAndAFailedWriteLosesOnlyItsPacket) {
  start();
  auto init = nextInit();
  auto small0 = packet("zero"), small2 = packet("two");
  std::vector<uint8_t> huge(65535, 0x45);
  std::span<const uint8_t> early[] = {small0, huge, small2};
  tun_->SendBatch(early);
  EXPECT_EQ(TunnelTestAccess::queued(*tun_), 3u);
  auto keys = answer(init);
  auto d0 = next(), d2 = next();
  EXPECT_EQ(counterOf(keys, d0), 0u);
  EXPECT_EQ(counterOf(keys, d2), 2u) << "counter 1 was spent on the refused message";
  EXPECT_EQ(testing::udpPayload(*Responder::open(keys, d2)), testing::udpPayload(small2));
  EXPECT_EQ(tun_->Stats().TxBytes, small0.size() + small2.size());

  // More than the send ring holds, in one call.
  std::vector<std::vector<uint8_t>> many;
  for (int i = 0; i < 100; i++) many.push_back(packet("p" + std::to_string(i)));
  std::vector<std::span<const uint8_t>> spans(many.begin(), many.end());
  tun_->SendBatch(spans);
  for (int i = 0; i < 100; i++) {
    auto d = next();
    ASSERT_EQ(counterOf(keys, d), uint64_t(3 + i));
    EXPECT_EQ(testing::udpPayload(*Responder::open(keys, d)), testing::udpPayload(many[i]));
  }
  EXPECT_TRUE(pending().empty());
}

// Turns keep the read order across capture tasks: a later turn's packets wait for the earlier
// turn's, whichever task gets to the tunnel first; a turn never redeemed stops holding the
// later ones back after a short bound.
TEST_F(TunnelTest, ALaterTurnWaitsForTheEarlierOnesPackets) {
  auto keys = up();
  auto first = packet("first"), second = packet("second"), third = packet("third");
  uint64_t t0 = tun_->TakeTurn(), t1 = tun_->TakeTurn();
  std::span<const uint8_t> late[] = {second};
  std::thread later([&] { tun_->SendInTurn(t1, late); });
  // Within the bound for a turn never redeemed: the later task usually arrives first, and the
  // order holds either way.
  std::this_thread::sleep_for(2ms);
  std::span<const uint8_t> early[] = {first};
  tun_->SendInTurn(t0, early);
  later.join();
  EXPECT_EQ(testing::udpPayload(*Responder::open(keys, next())), testing::udpPayload(first));
  EXPECT_EQ(testing::udpPayload(*Responder::open(keys, next())), testing::udpPayload(second));

  (void)tun_->TakeTurn();  // taken, never redeemed
  std::span<const uint8_t> last[] = {third};
  tun_->SendInTurn(tun_->TakeTurn(), last);
  EXPECT_EQ(testing::udpPayload(*Responder::open(keys, next())), testing::udpPayload(third));
  tun_->SendInTurn(tun_->TakeTurn(), {});  // an empty turn passes its place on
  EXPECT_TRUE(pending().empty());
}

TEST_F(TunnelTest, CloseTwiceAndSendAfterClose) {
  auto keys = up();
  tun_->Close();
  tun_->Close();
  tun_->Send(packet("after close"));
  EXPECT_TRUE(pending().empty());
  tun_.reset();
}

TEST_F(TunnelTest, SilentRelayIsCheckedEverySecondThenReportedLostOnce) {
  auto keys = up();
  EXPECT_TRUE(tun_->Live());
  auto initiationsAfter = [&](int seconds, bool answered) {
    std::vector<int> at;
    for (int s = 1; s <= seconds; s++) {
      size_t before = receivedCount();
      tun_->Send(packet("game"));
      if (answered) {
        toClient(Responder::seal(keys, fromServer("reply")));
        waitReceived(before);
      }
      tick();
      for (auto& d : pending())
        if (d[0] == messageInitiationType) at.push_back(s);
    }
    return at;
  };
  EXPECT_EQ(initiationsAfter(10, true), std::vector<int>{}) << "an answered flow needs no checks";
  // Silence: the first unanswered packet leaves just after a tick, so the checks come at the
  // first tick 2 s or more after it and the two after that, the loss a second later, then only
  // the ordinary retransmission 5 s after the last initiation.
  EXPECT_EQ(initiationsAfter(12, false), (std::vector<int>{3, 4, 5, 10}));
  auto lost = waitLost(1);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_TRUE(lost[0].is(errs::RelayLost));
  EXPECT_EQ(lost[0].text(), "relay stopped answering");
  EXPECT_FALSE(tun_->Live());
  EXPECT_TRUE(tun_->Up()) << "the keys are still young";
  {
    std::lock_guard lk(mu_);
    EXPECT_TRUE(errors_.empty()) << "a loss is not the give-up";
  }
  // The relay answers the newest initiation: live again, and the keepalive shows it was handled.
  tick(4);  // 16 s: the next retransmission
  auto fresh = answer(nextInit());
  EXPECT_EQ(next().size(), messageKeepaliveSize);
  EXPECT_TRUE(tun_->Live());
  keys = fresh;
  std::lock_guard lk(mu_);
  EXPECT_EQ(lost_.size(), 1u) << "one report per silence";
}

TEST_F(TunnelTest, AFailedWriteReopensTheSocketAndHandshakesFromIt) {
  auto keys = up();
  const auto oldAddr = client_addr_;
  const int oldPort = tun_->LocalPort();
  TunnelTestAccess::breakSocket(*tun_);
  // The failed write re-opens the socket at once and the packet goes out through the new one,
  // under the keys it had: nothing waits for the next tick.
  tun_->Send(packet("kept through the new socket"));
  auto kept = Responder::open(keys, next(200ms));
  ASSERT_TRUE(kept) << "the packet of the failed write was lost";
  EXPECT_EQ(testing::udpPayload(*kept), testing::udpPayload(packet("kept through the new socket")));
  EXPECT_NE(client_addr_, oldAddr) << "it must come from the new socket";
  const auto newAddr = client_addr_;
  tick();  // the next look greets the server with a handshake from the new socket
  auto init = nextInit();
  EXPECT_EQ(client_addr_, newAddr);
  EXPECT_NE(tun_->LocalPort(), oldPort);
  EXPECT_EQ(tun_->RemoteAddr(), server_->localAddr()) << "the same server";
  auto fresh = answer(init);
  EXPECT_EQ(next().size(), messageKeepaliveSize);
  tun_->Send(packet("through the new socket"));
  auto plain = Responder::open(fresh, next());
  ASSERT_TRUE(plain);
  EXPECT_EQ(testing::udpPayload(*plain), testing::udpPayload(packet("through the new socket")));
  toClient(Responder::seal(fresh, fromServer("back")));
  EXPECT_EQ(testing::udpPayload(waitReceived(0)), testing::udpPayload(fromServer("back")));
  tick(3);
  EXPECT_TRUE(pending().empty()) << "a working socket is left alone";
}

TEST_F(TunnelTest, AnInitiationThatCannotBeBuiltIsReportedOnce) {
  cfg_.PeerPublic = PublicKey{};  // low order: the key agreement with it gives zero
  start();
  for (int i = 0; i < 100; i++) tun_->Send(packet("no keys will come"));
  tick(3);
  auto err = waitError();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(errs::ZeroSharedSecret)) << err->text();
  tick(2);  // every report started by then has run
  std::lock_guard lk(mu_);
  EXPECT_EQ(errors_.size(), 1u) << "one report, not one task per packet";
  EXPECT_TRUE(pending().empty());
}

}  // namespace
}  // namespace orvik::wg
