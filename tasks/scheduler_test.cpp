#include "tasks/scheduler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/testing/testing.h"
#include "base/utf.h"
#include "layout/fs_path.h"
#include "layout/layout.h"
#include "layout/scoped_env.h"
#include "sys/command_recorder.h"

namespace orvik::tasks {
namespace {

namespace fs = std::filesystem;

// The machine-wide folders below a fresh root (ProgramData is <root>/pd).
class CreateTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("create-task-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::create_directories(root_ / "pd");
    machine_.emplace(root_.string());
  }
  void TearDown() override {
    machine_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  std::optional<layout::ScopedMachineRoot> machine_;
};

TEST_F(CreateTaskTest, WritesTheDefinitionForSchtasksAndRemovesIt) {
  std::string seenPath;
  std::string seenXml;
  sys::RecordingRunner rec([&](const sys::Command& c) {
    seenPath = c.args.at(4);
    seenXml = testing::readFile(seenPath);
    return sys::RunResult{};
  });
  ASSERT_TRUE(createTask(rec, "OrvikLane Startup", "C:\\x\\OrvikLane.exe", "D\\u", true).has_value());
  ASSERT_EQ(rec.commands().size(), 1u);
  sys::Command c = rec.commands()[0];
  EXPECT_EQ(c.program, "schtasks");
  EXPECT_EQ(c.capture, sys::Command::Capture::Combined);
  EXPECT_EQ(rec.lines()[0], "schtasks /Create /TN \"OrvikLane Startup\" /XML " + seenPath + " /F");
  std::string name(fs::path(seenPath).filename().string());
  EXPECT_TRUE(name.starts_with("orviklane-task-") && name.ends_with(".xml")) << name;
  EXPECT_EQ(seenXml.substr(0, 2), "\xFF\xFE");
  EXPECT_FALSE(fs::exists(layout::fsPath(seenPath)));
  // In the installer's own folder, which only Administrators can write.
  EXPECT_EQ(layout::dirName(seenPath), layout::taskDir());
#ifndef _WIN32
  EXPECT_EQ(fs::status(layout::taskDir()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
}

// A name planted in the task folder beforehand is refused, never written through.
TEST_F(CreateTaskTest, ATaskFolderLinkedElsewhereIsNotUsed) {
  if (orvik::testing::underWine()) GTEST_SKIP() << "Wine removes the folder a link to an empty folder names, not the link";
  fs::create_directories(root_ / "mine");
  fs::create_directories(layout::fsPath(layout::programDataDir()));
  std::string why = orvik::testing::makeDirLink(layout::taskDir(), (root_ / "mine").string());
  ASSERT_EQ(why, "");
  sys::RecordingRunner rec;
  Result<> r = createTask(rec, "OrvikLane", "e", "u", false);
  EXPECT_TRUE(fs::is_empty(root_ / "mine"));  // nothing was written through the link
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(fs::is_symlink(layout::fsPath(layout::taskDir())));
}

TEST_F(CreateTaskTest, FailureCarriesTheTrimmedOutputAndRemovesTheFile) {
  std::string seenPath;
  sys::RecordingRunner rec([&](const sys::Command& c) {
    seenPath = c.args.at(4);
    return sys::failedRun(1, "ERROR: Access is denied.\r\n");
  });
  Result<> r = createTask(rec, "OrvikLane", "e", "u", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "schtasks: exit status 1 ERROR: Access is denied.");
  EXPECT_FALSE(fs::exists(layout::fsPath(seenPath)));
}


// A definition as schtasks prints it: the principal the installer wrote, for `user` at `level`.
std::string printed(std::string_view user, std::string_view level, bool utf16) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<Task><Principals><Principal id=\"Author\"><UserId>" +
                  std::string(user) + "</UserId><LogonType>InteractiveToken</LogonType>" + std::string(level) +
                  "</Principal></Principals><Settings><Priority>7</Priority></Settings></Task>\r\n";
  if (!utf16) return x;
  std::string out = "\xFF\xFE";
  for (char16_t c : toUtf16(x)) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

TEST(ParsePrincipalTest, Table) {
  struct Case {
    std::string xml;
    std::optional<std::string> user;
    RunLevel level = RunLevel::LeastPrivilege;
  } cases[] = {
      {printed("PC\\ali", "<RunLevel>HighestAvailable</RunLevel>", false), "PC\\ali", RunLevel::HighestAvailable},
      {printed("PC\\کاربر", "<RunLevel>HighestAvailable</RunLevel>", true), "PC\\کاربر", RunLevel::HighestAvailable},
      {printed("S-1-5-21-1-2-3-1001", "<RunLevel>LeastPrivilege</RunLevel>", false), "S-1-5-21-1-2-3-1001"},
      // No run level named: Task Scheduler's default, the user's own rights.
      {printed("PC\\kid", "", false), "PC\\kid"},
      {printed("PC\\a&amp;b", "", false), "PC\\a&b"},
      // Unreadable names register nothing: another reference, a name the console's code page mangled.
      {printed("PC\\a&#38;b", "", false), std::nullopt},
      {printed("PC\\\xE9t\xE9", "", false), std::nullopt},
      {printed("", "", false), std::nullopt},
      {"<Task><Principals><Principal id=\"Author\"><GroupId>S-1-5-32-545</GroupId></Principal></Principals></Task>",
       std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<TaskPrincipal> p = parsePrincipal(c.xml);
    ASSERT_EQ(p.has_value(), c.user.has_value()) << c.xml;
    if (!p) continue;
    EXPECT_EQ(p->user, *c.user);
    EXPECT_EQ(p->level, c.level) << *c.user;
  }
}

// After an update: each task that exists is registered again with the installer's definition
// (normal priority) for its own user and run level; a missing one is not made. Wine's Task
// Scheduler keeps no principal, trigger or priority, so only the recorder can show this.
TEST_F(CreateTaskTest, RenewRegistersTheExistingTasksForTheirUser) {
  struct Case {
    const char* name;
    bool startTask, logonTask;
  } cases[] = {{"both", true, true}, {"start task only", true, false}, {"logon task only", false, true}, {"none", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> defs;  // each registered definition, as schtasks read it
    sys::RecordingRunner rec([&](const sys::Command& cmd) {
      const std::string& name = cmd.args.at(2);
      if (cmd.args.at(0) == "/Query") {
        bool there = name == layout::kStartTask ? c.startTask : c.logonTask;
        if (!there) return sys::failedRun(1, "ERROR: The system cannot find the file specified.\r\n");
        sys::RunResult r;
        r.exitCode = 0;
        r.output = name == layout::kStartTask ? printed("PC\\ali", "<RunLevel>HighestAvailable</RunLevel>", true)
                                              : printed("PC\\kid", "<RunLevel>LeastPrivilege</RunLevel>", false);
        return r;
      }
      std::string bytes = testing::readFile(cmd.args.at(4));
      std::u16string w;
      for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        w.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8));
      defs.push_back(fromUtf16(w));
      return sys::RunResult{};
    });
    const std::string exe = "C:\\Program Files\\Orvik Lane\\OrvikLane.exe";
    EXPECT_EQ(renewTasks(rec, exe), int(c.startTask) + int(c.logonTask));

    std::vector<std::string> lines = rec.lines();
    std::vector<std::string> creates;
    for (const std::string& l : lines)
      if (l.starts_with("schtasks /Create")) creates.push_back(l.substr(0, l.find(" /XML")));
    std::vector<std::string> want;
    if (c.startTask) want.push_back("schtasks /Create /TN OrvikLane");
    if (c.logonTask) want.push_back("schtasks /Create /TN \"OrvikLane Startup\"");
    EXPECT_EQ(creates, want);
    EXPECT_EQ(lines.at(0), "schtasks /Query /TN OrvikLane /XML");

    ASSERT_EQ(defs.size(), want.size());
    size_t i = 0;
    if (c.startTask) {
      EXPECT_EQ(defs[i++], taskXMLText(exe, "PC\\ali", false, RunLevel::HighestAvailable));
    }
    if (c.logonTask) {
      EXPECT_EQ(defs[i], taskXMLText(exe, "PC\\kid", true, RunLevel::LeastPrivilege));
      EXPECT_NE(defs[i].find("<UserId>PC\\kid</UserId><Delay>"), std::string::npos);
    }
    for (const std::string& d : defs) EXPECT_NE(d.find("<Priority>4</Priority>"), std::string::npos);
    // Every definition file is gone again.
    EXPECT_TRUE(!fs::exists(layout::fsPath(layout::taskDir())) || fs::is_empty(layout::fsPath(layout::taskDir())));
  }
}

// A task whose registration fails is logged and the next one still gets its turn.
TEST_F(CreateTaskTest, RenewGoesOnAfterAFailure) {
  sys::RecordingRunner rec([&](const sys::Command& cmd) {
    if (cmd.args.at(0) == "/Query") {
      sys::RunResult r;
      r.exitCode = 0;
      r.output = printed("PC\\ali", "<RunLevel>HighestAvailable</RunLevel>", false);
      return r;
    }
    if (cmd.args.at(2) == layout::kStartTask) return sys::failedRun(1, "ERROR: Access is denied.");
    return sys::RunResult{};
  });
  EXPECT_EQ(renewTasks(rec, "C:\\x\\OrvikLane.exe"), 1);
  EXPECT_EQ(rec.commands().size(), 4u);
}

}  // namespace
}  // namespace orvik::tasks
