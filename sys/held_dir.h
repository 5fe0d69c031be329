// A folder the elevated programs do not own, held open and checked, so that what they read or
// remove there is what the checks saw. A user's processes can swap any name in their own folders
// for a link (a junction, a mount point, a symbolic link) between a check by path and a use by
// path; through a held handle, every later open is relative to the folder that was checked, and
// the folder is checked again before each use.
//
// Windows: every folder on the way from the root down is opened relative to the one above
// (NtCreateFile with a root handle), as itself (no reparse point followed), and stays open
// without delete sharing for the life of the object, so none can be renamed or removed. Linux:
// openat with O_NOFOLLOW from one folder to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvik::sys {

class HeldDir {
 public:
  using Native = intptr_t;  // a HANDLE on Windows, a descriptor on Linux

  HeldDir() = default;
  ~HeldDir();
  HeldDir(HeldDir&& o) noexcept;
  HeldDir& operator=(HeldDir&& o) noexcept;
  HeldDir(const HeldDir&) = delete;
  HeldDir& operator=(const HeldDir&) = delete;

  // Opens `root` by its path (a folder no user of the account can replace: a profile folder the
  // system names, or a folder of ours), then each name of `below` relative to the folder above.
  // Fails when any of them is missing, a link or reparse point, or no folder.
  static Result<HeldDir> open(const std::string& root, std::span<const std::string> below = {});

  // The path as it was opened (for messages; never used to reach the folder again).
  const std::string& path() const { return path_; }
  bool held() const { return !chain_.empty(); }

  // The folder is still a plain folder where it was: not removed, not made a mount point or a
  // link since (an emptied folder becomes a mount point with write-attributes rights alone).
  Result<> check() const;

  // The file `name` right in the folder, at most `max` bytes: only the file itself (no link or
  // reparse point, a regular file with one name). After check().
  Result<std::string> readFile(std::string_view name, size_t max) const;

  // Removes the held folder itself and everything below it, relative to the folder above it,
  // links as links; the object holds nothing afterwards. A folder opened without `below` has
  // nothing above it held and is not removed this way.
  Result<> removeHeld();

 private:
  void close();

  std::string path_;
  std::vector<std::string> names_;  // the name of each folder of chain_ below the root
  std::vector<Native> chain_;       // the root first, the held folder last; all open
};

}  // namespace orvik::sys
