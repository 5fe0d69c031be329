#include "sys/remove_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "base/testing/testing.h"
#include "layout/fs_path.h"

namespace orvik::sys {
namespace {

namespace fs = std::filesystem;

class RemoveTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("remove-tree-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(root_ / "outside" / "deep");
    std::ofstream(root_ / "outside" / "keep.txt") << "keep";
    std::ofstream(root_ / "outside" / "deep" / "keep2.txt") << "keep";
    fs::create_directories(root_ / "tree" / "sub" / "subsub");
    std::ofstream(root_ / "tree" / "a.txt") << "a";
    std::ofstream(root_ / "tree" / "sub" / "subsub" / "b.txt") << "b";
  }
  void TearDown() override {
    for (const std::string& l : links_) testing::removeLink(l);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string link(const std::string& rel, const std::string& to, bool dir) {
    std::string why = dir ? testing::makeDirLink(at(rel), at(to)) : testing::makeFileLink(at(rel), at(to));
    if (why.empty()) links_.push_back(at(rel));
    return why;
  }
  // Wine shows its links as reparse points but cannot delete one (it deletes through it, or
  // refuses): there the link stays and the removal says so, naming it.
  void expectRemoved(const Result<>& r, const fs::path& rel) {
    if (r.has_value()) return;
    ASSERT_TRUE(testing::underWine()) << r.error().text();
    EXPECT_NE(r.error().text().find(at(rel)), std::string::npos) << r.error().text();
  }
  std::string at(const fs::path& rel) const { return layout::utf8Path(root_ / rel); }
  void expectOutsideWhole() {
    EXPECT_TRUE(fs::exists(root_ / "outside" / "keep.txt"));
    EXPECT_TRUE(fs::exists(root_ / "outside" / "deep" / "keep2.txt"));
  }
  fs::path root_;
  std::vector<std::string> links_;
};

TEST_F(RemoveTreeTest, RemovesAPlainTreeAndAMissingPathIsFine) {
  ASSERT_TRUE(removeTree(at("tree")).has_value());
  EXPECT_FALSE(fs::exists(root_ / "tree"));
  EXPECT_TRUE(removeTree(at("tree")).has_value());
  EXPECT_TRUE(removeTree(at("no/such/thing")).has_value());
}

// Links planted inside the tree, at several depths, to a folder and a file outside it: each goes
// as a link, and everything they point at survives.
TEST_F(RemoveTreeTest, LinksInsideAreRemovedNeverEntered) {
  struct Link {
    const char* at;
    const char* to;
    bool dir;
  } links[] = {
      {"tree/link", "outside", true},
      {"tree/sub/subsub/deeplink", "outside/deep", true},
      {"tree/filelink", "outside/keep.txt", false},
  };
  for (const Link& l : links) {
    std::string why = link(l.at, l.to, l.dir);
    if (!why.empty() && !l.dir) continue;  // a system without file links: the folder links still count
    ASSERT_EQ(why, "") << l.at;
  }
  ASSERT_TRUE(fs::exists(root_ / "tree" / "link" / "keep.txt"));  // the link works before the removal
  Result<> r = removeTree(at("tree"));
  expectOutsideWhole();
  expectRemoved(r, "tree");
  EXPECT_FALSE(fs::exists(root_ / "tree" / "a.txt"));
  EXPECT_FALSE(fs::exists(root_ / "tree" / "sub" / "subsub" / "b.txt"));
  if (r.has_value()) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "tree")));
  }
}

TEST_F(RemoveTreeTest, ALinkAtTheTopIsRemovedItself) {
  ASSERT_EQ(link("toplink", "outside", true), "");
  Result<> r = removeTree(at("toplink"));
  expectOutsideWhole();
  expectRemoved(r, "toplink");
  if (r.has_value()) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "toplink"))) << "the link stayed";
  }
}

}  // namespace
}  // namespace orvik::sys
