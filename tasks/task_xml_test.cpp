#include "tasks/task_xml.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <sstream>

#include "base/utf.h"

namespace orvik::tasks {
namespace {

namespace pt = boost::property_tree;

TEST(XmlEscTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a&b", "a&amp;b"},
      {"<x>", "&lt;x&gt;"},
      {"say \"hi\"", "say &quot;hi&quot;"},
      {"it's", "it's"},             // the apostrophe stays
      {"&amp;", "&amp;amp;"},       // one pass: an entity already there is escaped again
      {"کاربر&<", "کاربر&amp;&lt;"},  // UTF-8 passes through
  };
  for (const Case& c : cases) EXPECT_EQ(xmlEsc(c.in), c.want) << c.in;
}

const char kGolden[] =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "  <RegistrationInfo><Author>Orvik Lane</Author><Description>Orvik Lane</Description></RegistrationInfo>\n"
    "  <Triggers/>\n"
    "  <Principals><Principal id=\"Author\"><UserId>PC\\me</UserId><LogonType>InteractiveToken</LogonType>"
    "<RunLevel>HighestAvailable</RunLevel></Principal></Principals>\n"
    "  <Settings>\n"
    "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
    "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
    "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
    "    <AllowHardTerminate>true</AllowHardTerminate>\n"
    "    <StartWhenAvailable>false</StartWhenAvailable>\n"
    "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
    "    <IdleSettings><StopOnIdleEnd>false</StopOnIdleEnd><RestartOnIdle>false</RestartOnIdle></IdleSettings>\n"
    "    <AllowStartOnDemand>true</AllowStartOnDemand>\n"
    "    <Enabled>true</Enabled>\n"
    "    <Hidden>false</Hidden>\n"
    "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n"
    "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
    "    <Priority>4</Priority>\n"
    "  </Settings>\n"
    "  <Actions Context=\"Author\"><Exec><Command>C:\\Program Files\\Orvik Lane\\OrvikLane.exe</Command>"
    "<Arguments>--no-window</Arguments></Exec></Actions>\n"
    "</Task>\n";

TEST(TaskXmlTest, GoldenBytesWithoutLogon) {
  std::vector<uint8_t> got = taskXML("C:\\Program Files\\Orvik Lane\\OrvikLane.exe", "PC\\me", false);
  std::string golden = kGolden;
  ASSERT_EQ(got.size(), 2 + golden.size() * 2);  // ASCII: two bytes a character, no terminating zero
  EXPECT_EQ(got[0], 0xFF);                        // byte-order mark FF FE
  EXPECT_EQ(got[1], 0xFE);
  for (size_t i = 0; i < golden.size(); i++) {
    ASSERT_EQ(got[2 + 2 * i], static_cast<uint8_t>(golden[i])) << "at " << i;
    ASSERT_EQ(got[3 + 2 * i], 0) << "at " << i;  // little-endian
  }
}

// The bytes decoded back from UTF-16 and read by an XML parser.
pt::ptree parse(const std::vector<uint8_t>& bytes) {
  std::u16string w;
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) w += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
  std::istringstream in(fromUtf16(w));
  pt::ptree tree;
  pt::read_xml(in, tree);
  return tree;
}

TEST(TaskXmlTest, ParsesBackWithEscapedUserAndPath) {
  const std::string exe = "C:\\A&B <x>\\\"q\"\\OrvikLane.exe";
  const std::string user = "DOM&<\\کاربر's";
  for (bool logon : {false, true}) {
    pt::ptree t;
    ASSERT_NO_THROW(t = parse(taskXML(exe, user, logon))) << logon;
    const pt::ptree& task = t.get_child("Task");
    EXPECT_EQ(task.get<std::string>("<xmlattr>.version"), "1.2");
    EXPECT_EQ(task.get<std::string>("Principals.Principal.UserId"), user);
    EXPECT_EQ(task.get<std::string>("Principals.Principal.<xmlattr>.id"), "Author");
    EXPECT_EQ(task.get<std::string>("Actions.Exec.Command"), exe);
    EXPECT_EQ(task.get<std::string>("Actions.Exec.Arguments"), "--no-window");
    // Normal priority class (4 to 6 are interactive tasks), for both tasks.
    EXPECT_EQ(task.get<std::string>("Settings.Priority"), "4");
    if (logon) {
      EXPECT_EQ(task.get<std::string>("Triggers.LogonTrigger.UserId"), user);
      EXPECT_EQ(task.get<std::string>("Triggers.LogonTrigger.Delay"), "PT10S");
      EXPECT_EQ(task.get<std::string>("Triggers.LogonTrigger.Enabled"), "true");
    } else {
      EXPECT_TRUE(task.get_child("Triggers").empty());
    }
    // The top-level children in their order.
    std::vector<std::string> order;
    for (const auto& [name, _] : task)
      if (name != "<xmlattr>") order.push_back(name);
    EXPECT_EQ(order, (std::vector<std::string>{"RegistrationInfo", "Triggers", "Principals", "Settings", "Actions"}));
  }
}

TEST(TaskXmlTest, LogonTriggerLine) {
  std::string text = taskXMLText("x.exe", "D\\u", true);
  EXPECT_NE(text.find("\n  <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>D\\u</UserId><Delay>PT10S</Delay>"
                      "</LogonTrigger></Triggers>\n"),
            std::string::npos);
  EXPECT_EQ(text.find("<Triggers/>"), std::string::npos);
}

TEST(TaskXmlTest, RunLevelOfThePrincipal) {
  for (auto [level, want] : {std::pair{RunLevel::HighestAvailable, "HighestAvailable"}, {RunLevel::LeastPrivilege, "LeastPrivilege"}}) {
    std::string text = taskXMLText("x.exe", "D\\u", true, level);
    EXPECT_NE(text.find("<LogonType>InteractiveToken</LogonType><RunLevel>" + std::string(want) + "</RunLevel></Principal>"),
              std::string::npos)
        << want;
  }
}

}  // namespace
}  // namespace orvik::tasks
