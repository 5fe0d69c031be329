// Pieces of the Windows listener lookup that tests reach directly.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace orvik::sys::win {

// What a system without that part of its process list (Wine) answers.
extern const Error ErrNoImageList;

// A process's image path from the system's process list, without opening the process (the way
// taken when the process cannot be opened).
Result<std::string> imageWithoutHandle(uint32_t pid);

}  // namespace orvik::sys::win
