// The installer's own copies of the message box and the window (its title, its window size and
// profile, its hidden fallback); the Administrator test and elevated start are sys/shell.h's.
#pragma once

#include <string_view>

#include "sys/shell.h"

namespace orvik::setup {

// Error box titled "نصب اورویک لین".
void msgBox(std::string_view text);

// 600x680, profile in Temp\orviklane-setup-window, the URL handler run hidden when no Edge starts.
sys::WindowOptions setupWindowOptions();
void openWindow(std::string_view url, sys::CommandRunner& runner = sys::systemRunner());

}  // namespace orvik::setup
