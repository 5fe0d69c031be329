#include "route/dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "route/router.h"
#include "route/test_packets.h"

namespace orvik::route {
namespace {

// A response for LOGIN.game.test: a CNAME to edge.cdn.test, then two A records.
const std::vector<uint8_t> kCNAMEAnswer = {
    0xab, 0xcd,              // ID
    0x81, 0x80,              // QR, RD, RA
    0x00, 0x01,              // one question
    0x00, 0x03,              // three answers
    0x00, 0x00, 0x00, 0x00,  // no authority, no additional
    // Question at 12: LOGIN.game.test, A, IN.
    0x05, 'L', 'O', 'G', 'I', 'N', 0x04, 'g', 'a', 'm', 'e', 0x04, 't', 'e', 's', 't', 0x00,
    0x00, 0x01, 0x00, 0x01,
    // Answer 1 at 33: pointer to 12, CNAME, IN, TTL 30, 11 bytes: edge.cdn + pointer to "test".
    0xc0, 0x0c, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x0b,
    0x04, 'e', 'd', 'g', 'e', 0x03, 'c', 'd', 'n', 0xc0, 0x17,
    // Answer 2 at 56: pointer to the CNAME target (45), A, IN, TTL 30, 203.0.113.7.
    0xc0, 0x2d, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x04, 203, 0, 113, 7,
    // Answer 3 at 72: the same owner, A, IN, 203.0.113.8.
    0xc0, 0x2d, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x04, 203, 0, 113, 8,
};

// A response whose question name is itself a pointer into the answer section, and whose
// records are mixed: A in class CH, A with 5 data bytes, AAAA, then a good A record.
const std::vector<uint8_t> kMixedAnswer = {
    0x00, 0x01, 0x85, 0x00,  // ID, QR AA
    0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,
    // Question at 12: pointer to the name at 18, A, IN.
    0xc0, 0x12, 0x00, 0x01, 0x00, 0x01,
    // Name at 18 (also the first record's owner): eu.login.game.test.
    0x02, 'e', 'u', 0x05, 'l', 'o', 'g', 'i', 'n', 0x04, 'g', 'a', 'm', 'e', 0x04, 't', 'e', 's', 't', 0x00,
    0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x04, 1, 1, 1, 1,  // A, class CH
    0xc0, 0x12, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x05, 2, 2, 2, 2, 2,  // A, 5 bytes
    0xc0, 0x12, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x10,  // AAAA
    0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
    0xc0, 0x12, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x1e, 0x00, 0x04, 9, 9, 9, 9,  // A, IN
};

TEST(ReadNameTest, Names) {
  const std::vector<uint8_t> self = {0xc0, 0x00};  // a pointer to itself
  const std::vector<uint8_t> plain = {0x03, 'a', 'B', 'c', 0x02, 'd', 'e', 0x00, 0xff};
  std::vector<uint8_t> wideLabel = {0x41};  // 01 in the top bits: a plain length of 65
  wideLabel.insert(wideLabel.end(), 65, 'x');
  wideLabel.push_back(0);
  const struct {
    std::string name;
    std::vector<uint8_t> msg;
    size_t pos;
    bool ok;
    std::string want;
    size_t end;
  } cases[] = {
      {"plain, case kept", plain, 0, true, "aBc.de", 8},
      {"root", {0x00}, 0, true, "", 1},
      {"pointer: end after the pointer", kCNAMEAnswer, 33, true, "LOGIN.game.test", 35},
      {"labels then pointer", kCNAMEAnswer, 45, true, "edge.cdn.test", 56},
      {"pointer loop", self, 0, false, "", 0},
      {"pointer missing its second byte", {0x01, 'a', 0xc0}, 0, false, "", 0},
      {"label past the end", {0x05, 'a', 'b'}, 0, false, "", 0},
      {"no terminating zero", {0x01, 'a'}, 0, false, "", 0},
      {"start outside the message", plain, 9, false, "", 0},
      {"length 65 read as a label", wideLabel, 0, true, std::string(65, 'x'), 67},
  };
  for (const auto& c : cases) {
    std::string name = "stale";
    auto [end, ok] = readName(c.msg, c.pos, name);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(name, c.want) << c.name;
      EXPECT_EQ(end, c.end) << c.name;
    }
  }
}

// A chain of `jumps` pointers, each to the next, ending at the name "a".
std::vector<uint8_t> pointerChain(int jumps) {
  std::vector<uint8_t> m;
  for (int i = 0; i < jumps; ++i) {
    const size_t next = m.size() + 2;
    m.push_back(static_cast<uint8_t>(0xc0 | next >> 8));
    m.push_back(static_cast<uint8_t>(next));
  }
  m.insert(m.end(), {0x01, 'a', 0x00});
  return m;
}

TEST(ReadNameTest, TwentiethJumpFails) {
  std::string name;
  auto [end, ok] = readName(pointerChain(19), 0, name);
  EXPECT_TRUE(ok);
  EXPECT_EQ(name, "a");
  EXPECT_EQ(end, 2u);
  EXPECT_FALSE(readName(pointerChain(20), 0, name).second);
}

TEST(ParseDNSAnswerTest, CNAMEChainYieldsItsAddresses) {
  auto [a, ok] = parseDNSAnswer(kCNAMEAnswer);
  ASSERT_TRUE(ok);
  EXPECT_EQ(a.name, "login.game.test");
  EXPECT_EQ(a.addrs, (std::vector<Addr4>{{203, 0, 113, 7}, {203, 0, 113, 8}}));
}

TEST(ParseDNSAnswerTest, SkipsOtherRecordsAndReadsCompressedQuestion) {
  auto [a, ok] = parseDNSAnswer(kMixedAnswer);
  ASSERT_TRUE(ok);
  EXPECT_EQ(a.name, "eu.login.game.test");
  EXPECT_EQ(a.addrs, (std::vector<Addr4>{{9, 9, 9, 9}}));
}

TEST(ParseDNSAnswerTest, Refusals) {
  auto edit = [](std::vector<uint8_t> m, size_t at, uint8_t v) {
    m[at] = v;
    return m;
  };
  const struct {
    std::string name;
    std::vector<uint8_t> msg;
  } cases[] = {
      {"query (QR clear)", edit(kCNAMEAnswer, 2, 0x01)},
      {"two questions", edit(kCNAMEAnswer, 5, 2)},
      {"no question", edit(kCNAMEAnswer, 5, 0)},
      {"11 bytes", std::vector<uint8_t>(kCNAMEAnswer.begin(), kCNAMEAnswer.begin() + 11)},
      {"question name cut", std::vector<uint8_t>(kCNAMEAnswer.begin(), kCNAMEAnswer.begin() + 20)},
      {"question class cut", std::vector<uint8_t>(kCNAMEAnswer.begin(), kCNAMEAnswer.begin() + 32)},
      {"question name in a pointer loop", [] {
         std::vector<uint8_t> m(kCNAMEAnswer.begin(), kCNAMEAnswer.begin() + 12);
         m.insert(m.end(), {0xc0, 0x0c, 0, 1, 0, 1});
         return m;
       }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseDNSAnswer(c.msg).second) << c.name;
}

TEST(ParseDNSAnswerTest, EarlyEndKeepsWhatWasFound) {
  const std::vector<Addr4> three = {{1, 0, 0, 1}, {1, 0, 0, 2}, {1, 0, 0, 3}};
  const std::vector<uint8_t> full = testpkt::dnsReply("login.game.test", three);
  const struct {
    std::string name;
    std::vector<uint8_t> msg;
    size_t want;
  } cases[] = {
      {"whole", full, 3},
      {"third record's data cut", std::vector<uint8_t>(full.begin(), full.end() - 1), 2},
      {"third record's fixed part cut", std::vector<uint8_t>(full.begin(), full.end() - 10), 2},
      {"third record's name cut", std::vector<uint8_t>(full.begin(), full.end() - 15), 2},
      {"no records but counted", std::vector<uint8_t>(full.begin(), full.end() - 48), 0},
  };
  for (const auto& c : cases) {
    auto [a, ok] = parseDNSAnswer(c.msg);
    EXPECT_TRUE(ok) << c.name;
    EXPECT_EQ(a.addrs, std::vector<Addr4>(three.begin(), three.begin() + c.want)) << c.name;
  }
}

TEST(DomainMatchTest, Suffixes) {
  const struct {
    std::string name, domain;
    bool match;
  } cases[] = {
      {"login.game.test", "login.game.test", true},
      {"eu.login.game.test", "login.game.test", true},
      {"a.b.login.game.test", "login.game.test", true},
      {"xlogin.game.test", "login.game.test", false},
      {"game.test", "login.game.test", false},
      {"login.game.test.evil", "login.game.test", false},
      {".login.game.test", "login.game.test", true},
  };
  for (const auto& c : cases) EXPECT_EQ(domainMatch(c.name, c.domain), c.match) << c.name;
}

class LearnDNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router = NewRouter({10, 66, 66, 2}, 1340, [](uint8_t, uint16_t, bool) { return std::string(); }, clock);
    router->SetPolicy({{"login.exe", "smart"}}, {"login.game.test"});
  }
  ManualClock clock;
  std::shared_ptr<Router> router;
};

TEST_F(LearnDNSTest, LearnsNamesAtOrBelowTheDomain) {
  const struct {
    std::string question;
    bool learned;
  } cases[] = {
      {"login.game.test", true}, {"eu.login.game.test", true}, {"LOGIN.Game.Test", true},
      {"xlogin.game.test", false}, {"game.test", false},
  };
  for (const auto& c : cases) {
    SetUp();
    router->LearnDNS(testpkt::dnsReply(c.question, {{203, 0, 113, 7}, {203, 0, 113, 8}}));
    EXPECT_EQ(router->LoginIPCount(), c.learned ? 2u : 0u) << c.question;
  }
}

TEST_F(LearnDNSTest, IgnoresWhatIsNotAnAnswer) {
  std::vector<uint8_t> query = testpkt::dnsReply("login.game.test", {{1, 1, 1, 1}});
  query[2] = 0x01;
  router->LearnDNS(query);
  router->LearnDNS(testpkt::dnsReply("login.game.test", {}));
  router->LearnDNS({});
  EXPECT_EQ(router->LoginIPCount(), 0u);
}

TEST_F(LearnDNSTest, NothingWithoutLoginDomains) {
  router->SetPolicy({{"game.exe", "full"}}, {});
  router->LearnDNS(testpkt::dnsReply("login.game.test", {{1, 1, 1, 1}}));
  EXPECT_EQ(router->LoginIPCount(), 0u);
}

TEST_F(LearnDNSTest, AddressesLastTwelveHoursWhateverTheTTL) {
  router->LearnDNS(testpkt::dnsReply("login.game.test", {{1, 1, 1, 1}}, /*ttl=*/30));
  clock.advance(12h);
  router->Cleanup();
  EXPECT_EQ(router->LoginIPCount(), 1u);  // expiry not yet before now
  clock.advance(1s);
  router->Cleanup();
  EXPECT_EQ(router->LoginIPCount(), 0u);
}

TEST_F(LearnDNSTest, LaterAnswerMovesTheExpiry) {
  router->LearnDNS(testpkt::dnsReply("login.game.test", {{1, 1, 1, 1}}));
  clock.advance(6h);
  router->LearnDNS(testpkt::dnsReply("eu.login.game.test", {{1, 1, 1, 1}, {2, 2, 2, 2}}));
  EXPECT_EQ(router->LoginIPCount(), 2u);
  clock.advance(7h);  // 13 h after the first answer, 7 h after the second
  router->Cleanup();
  EXPECT_EQ(router->LoginIPCount(), 2u);
  clock.advance(5h + 1s);
  router->Cleanup();
  EXPECT_EQ(router->LoginIPCount(), 0u);
}

}  // namespace
}  // namespace orvik::route
