#include "sys/win/nt_file.h"

#include "sys/win/system_dll.h"
#include "sys/win/win_error.h"

namespace orvik::sys::win {

namespace {

struct NtUnicodeString {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
};
struct NtObjectAttributes {
  ULONG Length;
  HANDLE RootDirectory;
  NtUnicodeString* ObjectName;
  ULONG Attributes;
  void* SecurityDescriptor;
  void* SecurityQualityOfService;
};
struct NtIoStatusBlock {
  union {
    LONG Status;
    void* Pointer;
  };
  ULONG_PTR Information;
};
constexpr ULONG kObjCaseInsensitive = 0x00000040;

using NtCreateFileFn = LONG NTAPI(HANDLE*, ACCESS_MASK, NtObjectAttributes*, NtIoStatusBlock*, LARGE_INTEGER*, ULONG,
                                  ULONG, ULONG, ULONG, void*, ULONG);
struct NtFileBasicInformation {
  LARGE_INTEGER CreationTime, LastAccessTime, LastWriteTime, ChangeTime;
  ULONG FileAttributes;
};
using NtQueryAttributesFileFn = LONG NTAPI(NtObjectAttributes*, NtFileBasicInformation*);
SystemFunc<NtQueryAttributesFileFn> ntQueryAttributesFile(L"ntdll.dll", "NtQueryAttributesFile");
using RtlNtStatusToDosErrorFn = ULONG NTAPI(LONG);
SystemFunc<NtCreateFileFn> ntCreateFile(L"ntdll.dll", "NtCreateFile");
SystemFunc<RtlNtStatusToDosErrorFn> rtlNtStatusToDosError(L"ntdll.dll", "RtlNtStatusToDosError");

}  // namespace

Opened openRelative(HANDLE parent, std::wstring_view name, ACCESS_MASK access, ULONG share, ULONG disposition,
                    ULONG options, ULONG attributes) {
  auto* create = ntCreateFile.get();
  if (!create) return {INVALID_HANDLE_VALUE, 0xC0000002 /* STATUS_NOT_IMPLEMENTED */};
  std::wstring n(name);
  NtUnicodeString us{static_cast<USHORT>(n.size() * sizeof(wchar_t)), static_cast<USHORT>(n.size() * sizeof(wchar_t)),
                     n.data()};
  NtObjectAttributes oa{sizeof(NtObjectAttributes), parent, &us, kObjCaseInsensitive, nullptr, nullptr};
  NtIoStatusBlock io{};
  HANDLE h = INVALID_HANDLE_VALUE;
  LONG st = create(&h, access | SYNCHRONIZE, &oa, &io, nullptr, attributes, share, disposition,
                   options | kNtSynchronousIo | kNtOpenReparsePoint | kNtOpenForBackup, nullptr, 0);
  if (st < 0) return {INVALID_HANDLE_VALUE, static_cast<ULONG>(st)};
  return {h, 0};
}

ULONG attributesRelative(HANDLE parent, std::wstring_view name, ULONG* status) {
  *status = 0;
  auto* query = ntQueryAttributesFile.get();
  if (!query) {
    *status = 0xC0000002;  // STATUS_NOT_IMPLEMENTED
    return INVALID_FILE_ATTRIBUTES;
  }
  std::wstring n(name);
  NtUnicodeString us{static_cast<USHORT>(n.size() * sizeof(wchar_t)), static_cast<USHORT>(n.size() * sizeof(wchar_t)),
                     n.data()};
  NtObjectAttributes oa{sizeof(NtObjectAttributes), parent, &us, kObjCaseInsensitive, nullptr, nullptr};
  NtFileBasicInformation info{};
  LONG st = query(&oa, &info);
  if (st >= 0) return info.FileAttributes;
  *status = static_cast<ULONG>(st);
  // Wine answers no relative name here: the folder's own listing has the entry's attributes.
  alignas(8) unsigned char buf[16384];
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  while (GetFileInformationByHandleEx(parent, cls, buf, sizeof buf)) {
    cls = FileIdBothDirectoryInfo;
    auto* e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buf);
    for (;;) {
      const int len = static_cast<int>(e->FileNameLength / sizeof(wchar_t));
      if (CompareStringOrdinal(e->FileName, len, n.c_str(), static_cast<int>(n.size()), TRUE) == CSTR_EQUAL) {
        *status = 0;
        return e->FileAttributes;
      }
      if (e->NextEntryOffset == 0) break;
      e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(reinterpret_cast<unsigned char*>(e) + e->NextEntryOffset);
    }
  }
  return INVALID_FILE_ATTRIBUTES;
}

bool isReparse(ULONG nameAttributes, HANDLE h) {
  if (nameAttributes != INVALID_FILE_ATTRIBUTES && (nameAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
  BY_HANDLE_FILE_INFORMATION info{};
  return !GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

uint32_t ntError(ULONG status) {
  auto* conv = rtlNtStatusToDosError.get();
  return conv ? conv(static_cast<LONG>(status)) : ERROR_GEN_FAILURE;
}

std::string ntText(ULONG status) { return errorText(ntError(status)); }

bool isPlainFolder(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace orvik::sys::win
