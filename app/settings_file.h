// Replacing a file whole: the bytes go to a temporary file beside it, which is flushed to disk and
// renamed over the target, so that a reader sees either the old or the new content.
#pragma once

#include <string>
#include <string_view>

namespace orvik::app {

// The file is private to the user (0600 on Linux, its directory 0700). Returns false on failure,
// leaving the target as it was.
bool replaceFile(const std::string& path, std::string_view bytes);

}  // namespace orvik::app
