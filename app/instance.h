// Instance control: finding the serving instance on 127.0.0.1:51888, handing the user over to it
// (its window with the token from ui.token), and waiting for a port to come free or answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "layout/layout.h"
#include "sys/shell.h"

namespace orvik::app {

// Tries a TCP connection to 127.0.0.1:`port` within `limit`, and closes it again.
bool portAnswers(uint16_t port, std::chrono::milliseconds limit);

// "http://127.0.0.1:51888/?t=" followed by the token.
std::string uiUrl(std::string_view token);

// The client's window: 1120x760, profile in <data directory>\window, hidden URL-handler fallback.
sys::WindowOptions clientWindowOptions();
void openClientWindow(std::string_view url);

// What the start-up waits use; tests replace the probe, the token file and the window. An empty
// function means the default.
struct InstanceEnv {
  Clock& clock = Clock::real();
  std::function<bool(std::chrono::milliseconds limit)> probe;  // default: portAnswers(51888, limit)
  std::function<Result<std::string>()> readToken;              // default: ui.token of the data directory
  std::function<void(std::string_view url)> openWindow;        // default: openClientWindow
  // Whether the listener is our installed program; default: checkUiListener(51888).
  std::function<Result<>()> checkListener;
  std::function<void(std::string_view text)> msgBox;           // default: sys::msgBox
};
InstanceEnv defaultInstanceEnv();

// --wait-port: up to 60 tries of 200 ms; stops at the first that fails, else waits 250 ms.
void waitPortFree(InstanceEnv& env);

// Each of the three below hands the window's address (and its token) only to a listener that
// is our installed program; another program's gets nothing, and a box says whose it is
// (kErrPortNotOurs). An answer counts as found either way.

// A running instance answering within 300 ms: its window is opened with the token that ui.token
// holds (nothing when the file cannot be read). True when an instance answered.
bool forwardToRunning(InstanceEnv& env);

// After the start through the task: up to 120 tries of 200 ms, 250 ms apart; on the first
// answer, 200 ms later, the window with ui.token's token. True when the instance answered.
bool waitForTaskInstance(InstanceEnv& env);

// After the elevated start: up to 120 tries; on the first answer the window with `token`.
bool waitForElevatedInstance(InstanceEnv& env, std::string_view token);

}  // namespace orvik::app
