// Opening a file or folder relative to an open folder (NtCreateFile with a root handle), the one
// way Windows offers to reach a name inside a checked folder without going through its path
// again. The structures are declared here as the native API documents them.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvik::sys::win {

// CreateOptions of NtCreateFile.
inline constexpr ULONG kNtDirectoryFile = 0x00000001;
inline constexpr ULONG kNtNonDirectoryFile = 0x00000040;
inline constexpr ULONG kNtSynchronousIo = 0x00000020;  // FILE_SYNCHRONOUS_IO_NONALERT
inline constexpr ULONG kNtOpenForBackup = 0x00004000;  // FILE_OPEN_FOR_BACKUP_INTENT
inline constexpr ULONG kNtOpenReparsePoint = 0x00200000;
// CreateDisposition.
inline constexpr ULONG kNtOpen = 1, kNtCreate = 2;

struct Opened {
  HANDLE handle = INVALID_HANDLE_VALUE;
  ULONG status = 0;  // the NTSTATUS when it failed
};

// Opens `name` (a single name, no separator) in the folder `parent` as itself: a reparse point
// there is opened, never followed. `options` adds to kNtSynchronousIo | kNtOpenReparsePoint |
// kNtOpenForBackup (the last only counts where the backup or restore privilege is on).
Opened openRelative(HANDLE parent, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
                    ULONG options, ULONG attributes = FILE_ATTRIBUTE_NORMAL);

// The attributes of `name` in the folder `parent` as the name itself has them (a reparse point's
// own, as GetFileAttributesW gives them), or the NTSTATUS of the failure in `status`.
ULONG attributesRelative(HANDLE parent, std::wstring_view name, ULONG* status);
// A reparse point by those attributes, or by the attributes of its open handle `h`: Windows
// shows it on both, Wine only on the name.
bool isReparse(ULONG nameAttributes, HANDLE h);

// The Windows error code of an NTSTATUS, for errorText.
uint32_t ntError(ULONG status);

// Whether the attributes of the open `h` say a plain folder (a directory, no reparse point).
bool isPlainFolder(HANDLE h);

// "CODE: text" helpers of the callers' messages.
std::string ntText(ULONG status);

}  // namespace orvik::sys::win
