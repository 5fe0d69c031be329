// The client's tasks through schtasks: the installer registers them, and an updated client
// registers again the ones that exist, so that a task of an older installer gets today's
// definition (normal priority).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sys/command.h"
#include "tasks/task_xml.h"

namespace orvik::tasks {

// Writes the task definition to Temp\orviklane-task-<n>.xml (0600), registers it with
// `schtasks /Create /TN <name> /XML <file> /F` and removes the file on every way out.
// A failed run: "schtasks: %v %s" with the run's error and its trimmed output.
Result<> createTask(sys::CommandRunner& runner, std::string_view name, std::string_view exe, std::string_view user,
                    bool logon, RunLevel level = RunLevel::HighestAvailable);

// Whom a registered task runs as.
struct TaskPrincipal {
  std::string user;  // the principal's UserId, entities decoded
  RunLevel level = RunLevel::LeastPrivilege;
};

// The principal of a task definition as `schtasks /Query /XML` prints it (UTF-8 or UTF-16 with
// its byte-order mark); none without a principal's plain UserId.
std::optional<TaskPrincipal> parsePrincipal(std::string_view xml);

// Registers each of the client's two tasks that exists again with the installer's definition for
// `exe`, for the user and run level it has; a missing task stays missing. Failures are logged.
// Returns how many were registered.
int renewTasks(sys::CommandRunner& runner, std::string_view exe);

}  // namespace orvik::tasks
