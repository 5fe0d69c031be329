// Replacing a file whole: the bytes go to a temporary file beside it, which is flushed to disk and
// renamed over the target, so that a reader sees either the old or the new content.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvik::app {

// The file is private to the user (0600 on Linux, its directory 0700). Returns false on failure,
// leaving the target as it was.
// The temporary file is made anew (a link planted at its name is removed, never written
// through); the rename replaces the name itself, whatever stood there.
bool replaceFile(const std::string& path, std::string_view bytes);

// The whole file, read only from the file itself: nothing when the name is a link (a symbolic
// link or reparse point, or a file with a second name), no regular file, or unreadable. An
// elevated instance reads the user's settings from a folder the user's processes write, and a
// link there must not hand it another account's file.
std::optional<std::string> readOwnFile(const std::string& path);

// A descriptor (a C runtime one on Windows) of the file itself at `path`, the same checks as
// readOwnFile: to read, or to append (made 0600 when missing). -1 with errno set when it cannot
// be opened, ELOOP when the name is a link or no regular file.
int openOwnFile(const std::string& path, bool append);

}  // namespace orvik::app
