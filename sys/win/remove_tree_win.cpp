// Tree removal on Windows. MinGW's std::filesystem reads a junction or directory link as the
// folder it points at, so the walk is our own, and relative all the way: each entry is opened
// through its folder's handle as itself (a reparse point is opened, never followed), a folder's
// listing is read from its own handle, and the delete is set on the entry's handle. A reparse
// point goes as a link; a folder is emptied through its handle, then deleted.
//
// While a folder is walked it stays open without FILE_SHARE_DELETE, so it cannot be renamed away
// and replaced by a junction under the walk; every folder above it is held the same way.
#include <windows.h>

#include <vector>

#include "base/format.h"
#include "base/utf.h"
#include "sys/remove_tree.h"
#include "sys/win/nt_file.h"
#include "sys/win/win_error.h"

namespace orvik::sys {

namespace {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ULONG kStatusNotFound = 0xC0000034, kStatusPathNotFound = 0xC000003A;

bool gone(ULONG status) { return status == kStatusNotFound || status == kStatusPathNotFound; }

struct Remover {
  std::string firstError;

  void note(const std::string& shown, const std::string& why) {
    if (firstError.empty()) firstError = format("remove %s: %s", shown, why);
  }

  // The names in the open folder `dir`, read from its handle.
  std::vector<std::wstring> list(HANDLE dir, const std::string& shown) {
    std::vector<std::wstring> names;
    alignas(8) unsigned char buf[16384];
    FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
    for (;;) {
      if (!GetFileInformationByHandleEx(dir, cls, buf, sizeof buf)) {
        DWORD err = GetLastError();
        if (err != ERROR_NO_MORE_FILES) note(shown, win::errorText(err));
        break;
      }
      cls = FileIdBothDirectoryInfo;
      auto* e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buf);
      for (;;) {
        std::wstring n(e->FileName, e->FileNameLength / sizeof(wchar_t));
        if (n != L"." && n != L"..") names.push_back(std::move(n));
        if (e->NextEntryOffset == 0) break;
        e = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(reinterpret_cast<unsigned char*>(e) + e->NextEntryOffset);
      }
    }
    return names;
  }

  // Sets the delete on the open entry; a read-only file loses that attribute first.
  bool deleteOpen(HANDLE h, std::string& why) {
    FILE_DISPOSITION_INFO d{TRUE};
    if (SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d)) return true;
    DWORD err = GetLastError();
    FILE_BASIC_INFO basic{};
    if (err == ERROR_ACCESS_DENIED && GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
      basic.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      if (SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) &&
          SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d))
        return true;
      err = GetLastError();
    }
    why = win::errorText(err);
    return false;
  }

  void removeAt(HANDLE parent, const std::wstring& name, const std::string& shown) {
    ULONG st = 0;
    const ULONG attrs = win::attributesRelative(parent, name, &st);
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      if (!gone(st)) note(shown, win::ntText(st));
      return;
    }
    // The entry itself; held without delete sharing while it is emptied.
    win::Opened o = win::openRelative(parent, name, DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES |
                                                         FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, win::kNtOpen, 0);
    if (o.handle == INVALID_HANDLE_VALUE) {
      // A file open elsewhere with no delete sharing, or rights for the delete alone.
      o = win::openRelative(parent, name, DELETE | FILE_READ_ATTRIBUTES, kShareAll, win::kNtOpen, 0);
    }
    if (o.handle == INVALID_HANDLE_VALUE) {
      if (!gone(o.status)) note(shown, win::ntText(o.status));
      return;
    }
    const bool link = win::isReparse(attrs, o.handle);
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) && !win::isReparse(INVALID_FILE_ATTRIBUTES, o.handle)) {
      // The name is a link but the handle is what it names (Wine opens a link's target whatever
      // the options say): a delete set on it would remove the target.
      CloseHandle(o.handle);
      note(shown, "a link this system cannot remove by itself");
      return;
    }
    if (!link && win::isPlainFolder(o.handle)) {
      for (const std::wstring& child : list(o.handle, shown)) removeAt(o.handle, child, shown + "\\" + fromWide(child));
    }
    std::string why;
    if (!deleteOpen(o.handle, why)) note(shown, why);
    CloseHandle(o.handle);
  }
};

}  // namespace

Result<> removeTreeAt(intptr_t parent, std::string_view name, const std::string& shown) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/") != std::string_view::npos) {
    return fail(format("remove %s: not a removable name", shown));
  }
  Remover r;
  r.removeAt(reinterpret_cast<HANDLE>(parent), toWide(name), shown);
  if (!r.firstError.empty()) return fail(r.firstError);
  return {};
}

Result<> removeTree(const std::string& path) {
  if (path.empty()) return fail("remove: empty path");
  std::wstring w = toWide(path);
  while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  size_t cut = w.find_last_of(L"\\/");
  if (cut == std::wstring::npos || cut + 1 >= w.size()) return fail(format("remove %s: not a removable name", path));
  std::wstring parent = w.substr(0, cut == 2 && w[1] == L':' ? 3 : cut), name = w.substr(cut + 1);
  if (name == L"." || name == L"..") return fail(format("remove %s: not a removable name", path));
  HANDLE h = CreateFileW(parent.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return fail(format("remove %s: %s", path, win::errorText(err)));
  }
  Result<> r = removeTreeAt(reinterpret_cast<intptr_t>(h), fromWide(name), path);
  CloseHandle(h);
  return r;
}

}  // namespace orvik::sys
