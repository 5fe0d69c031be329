#include "sys/posix/posix_error.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orvik::sys::posix {
namespace {

TEST(PosixErrorTest, WhatThenTheSystemsText) {
  EXPECT_EQ(errnoText(ENOENT), std::strerror(ENOENT));
  EXPECT_EQ(errnoError("open /x", ENOENT).text(), std::string("open /x: ") + std::strerror(ENOENT));
  errno = EACCES;
  EXPECT_EQ(errnoError("mkdir d").text(), std::string("mkdir d: ") + std::strerror(EACCES));
  EXPECT_EQ(errnoErrorf(EEXIST, "create %s", "f").text(), std::string("create f: ") + std::strerror(EEXIST));
  // A number the system has no name for still says which it was.
  EXPECT_NE(errnoText(99999).find("99999"), std::string::npos);
}

}  // namespace
}  // namespace orvik::sys::posix
