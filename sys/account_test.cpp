#include "sys/account.h"

#include <gtest/gtest.h>

#include <filesystem>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace orvik::sys {
namespace {

TEST(AccountTest, AccountIdForm) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
#ifdef _WIN32
      {"S-1-5-18", true},
      {"S-1-5-21-3623811015-3361044348-30300820-1013", true},
      {"S-1-5-21-0-0-0-1000", true},
      {"S-1-", false},
      {"S-1-5-", false},
      {"S-1-5--18", false},
      {"s-1-5-18", false},
      {"S-1-5-18 ", false},
      {"S-1-5-18\" /F", false},
      {"PC\\me", false},
      {"1000", false},
#else
      {"0", true},
      {"1000", true},
      {"4294967294", true},
      {"4294967295", false},  // no user
      {"-1", false},
      {"1000 ", false},
      {"S-1-5-18", false},
      {"99999999999", false},
#endif
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAccountId(c.id), c.ok) << c.id;
}

// The real calls: this process's account has an id of this system's form, a name, and a profile
// folder that exists.
TEST(AccountTest, ThisProcessAccountAndProfile) {
  Result<Account> me = processAccount();
  ASSERT_TRUE(me.has_value()) << me.error().text();
  EXPECT_TRUE(isAccountId(me->id)) << me->id;
  EXPECT_FALSE(me->name.empty());
#ifndef _WIN32
  EXPECT_EQ(me->id, std::to_string(::geteuid()));
#endif
  Result<std::string> profile = profileDir(me->id);
  ASSERT_TRUE(profile.has_value()) << profile.error().text();
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::u8path(*profile), ec)) << *profile;
  EXPECT_FALSE(profileDir("not an id").has_value());
}

// Nobody else elevated this test: the session's user, where there is one, is this process's.
TEST(AccountTest, SessionAccountIsThisProcessesWhenNobodyElevated) {
  Result<Account> session = sessionAccount();
  if (!session) GTEST_SKIP() << "this session has no logged-on user (" << session.error().text() << ")";
  Result<Account> me = processAccount();
  ASSERT_TRUE(me.has_value());
#ifdef _WIN32
  EXPECT_EQ(session->id, me->id);
  EXPECT_EQ(session->name, me->name);
#else
  // sudo and su keep the login uid: a root test run from a login may be another's session.
  EXPECT_TRUE(isAccountId(session->id));
#endif
}

}  // namespace
}  // namespace orvik::sys
