// A CommandRunner for tests: records every command and answers from a script.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sys/command.h"

namespace orvik::sys {

class RecordingRunner : public CommandRunner {
 public:
  // Decides the answer to a command; by default every command succeeds with no output.
  using Answer = std::function<RunResult(const Command&)>;

  explicit RecordingRunner(Answer answer = nullptr) : answer_(std::move(answer)) {}

  RunResult run(const Command& cmd) override {
    {
      std::lock_guard lk(mu_);
      commands_.push_back(cmd);
    }
    if (answer_) return answer_(cmd);
    RunResult r;
    r.exitCode = cmd.wait ? 0 : -1;
    return r;
  }

  // Each command as its Windows command line, in call order.
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const Command& c : commands_) out.push_back(windowsCommandLine(c));
    return out;
  }

  std::vector<Command> commands() const {
    std::lock_guard lk(mu_);
    return commands_;
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;  // guards commands_
  std::vector<Command> commands_;
};

// A failed run with this exit code and output.
inline RunResult failedRun(int code, std::string output = "") {
  RunResult r;
  r.status = fail(exitStatusError(code));
  r.exitCode = code;
  r.output = std::move(output);
  return r;
}

}  // namespace orvik::sys
