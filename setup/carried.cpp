// The production install: the files the program carries. Kept apart from install.cpp so that the
// library's tests, which carry no client, never link the embedded data.
#include "setup/install.h"

namespace orvik::embedded {
std::span<const uint8_t> setup_program();
std::span<const uint8_t> setup_icon();
}  // namespace orvik::embedded

namespace orvik::setup {

std::span<const uint8_t> carriedProgram() { return embedded::setup_program(); }
std::span<const uint8_t> carriedIcon() { return embedded::setup_icon(); }

InstallEnv carriedEnv() { return InstallEnv{sys::systemRunner(), Clock::real(), carriedProgram(), carriedIcon()}; }

Result<> doInstall(bool desktop, bool autostart) {
  InstallEnv env = carriedEnv();
  return doInstall(desktop, autostart, env);
}

}  // namespace orvik::setup
