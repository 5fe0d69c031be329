#include "tasks/task_xml.h"

#include "base/utf.h"

namespace orvik::tasks {

std::string xmlEsc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string taskXMLText(std::string_view exe, std::string_view user, bool logon, RunLevel level) {
  const std::string u = xmlEsc(user);
  const std::string e = xmlEsc(exe);
  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  x += "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n";
  x += "  <RegistrationInfo><Author>Orvik Lane</Author><Description>Orvik Lane</Description></RegistrationInfo>\n";
  if (logon) {
    x += "  <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>" + u +
         "</UserId><Delay>PT10S</Delay></LogonTrigger></Triggers>\n";
  } else {
    x += "  <Triggers/>\n";
  }
  x += "  <Principals><Principal id=\"Author\"><UserId>" + u +
       "</UserId><LogonType>InteractiveToken</LogonType><RunLevel>" +
       (level == RunLevel::HighestAvailable ? "HighestAvailable" : "LeastPrivilege") + "</RunLevel></Principal></Principals>\n";
  x += "  <Settings>\n";
  x += "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n";
  x += "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n";
  x += "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n";
  x += "    <AllowHardTerminate>true</AllowHardTerminate>\n";
  x += "    <StartWhenAvailable>false</StartWhenAvailable>\n";
  x += "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n";
  x += "    <IdleSettings><StopOnIdleEnd>false</StopOnIdleEnd><RestartOnIdle>false</RestartOnIdle></IdleSettings>\n";
  x += "    <AllowStartOnDemand>true</AllowStartOnDemand>\n";
  x += "    <Enabled>true</Enabled>\n";
  x += "    <Hidden>false</Hidden>\n";
  x += "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\n";
  x += "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n";
  // 7 (the default) is a background task's: below-normal CPU, I/O and memory priority, under
  // which the capture and the tunnel lose the processor to the very game they serve.
  x += "    <Priority>4</Priority>\n";
  x += "  </Settings>\n";
  x += "  <Actions Context=\"Author\"><Exec><Command>" + e +
       "</Command><Arguments>--no-window</Arguments></Exec></Actions>\n";
  x += "</Task>\n";
  return x;
}

std::vector<uint8_t> taskXML(std::string_view exe, std::string_view user, bool logon, RunLevel level) {
  std::u16string w = toUtf16(taskXMLText(exe, user, logon, level));
  std::vector<uint8_t> out;
  out.reserve(2 + w.size() * 2);
  out.push_back(0xFF);
  out.push_back(0xFE);
  for (char16_t c : w) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

}  // namespace orvik::tasks
