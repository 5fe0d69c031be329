#include "setup/setup_shell.h"

#include "layout/layout.h"

namespace orvik::setup {

void msgBox(std::string_view text) { sys::showBox(text, sys::kSetupTitle, sys::kBoxError); }

sys::WindowOptions setupWindowOptions() { return {"--window-size=600,680", layout::setupWindowProfileDir(), true}; }

void openWindow(std::string_view url, sys::CommandRunner& runner) { sys::openWindow(url, setupWindowOptions(), runner); }

}  // namespace orvik::setup
