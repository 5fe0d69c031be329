// Tree removal on Windows. MinGW's std::filesystem reads a junction or directory link as the
// folder it points at, so the walk is our own: each entry's attributes say whether it is a
// reparse point, and a reparse point is removed as a link (RemoveDirectoryW on a junction or
// directory link removes the link; DeleteFileW on a file link removes the link).
//
// While a folder is walked it stays open without FILE_SHARE_DELETE, so it cannot be renamed away
// and replaced by a junction under the walk; every folder above it is held the same way.
#include <windows.h>

#include <vector>

#include "base/format.h"
#include "base/utf.h"
#include "sys/remove_tree.h"
#include "sys/win/win_error.h"

namespace orvik::sys {

namespace {

struct Remover {
  std::string firstError;

  void note(const std::wstring& path, DWORD err) {
    if (firstError.empty()) firstError = format("remove %s: %s", fromWide(path), win::errorText(err));
  }

  bool removeLink(const std::wstring& path, DWORD attrs) {
    if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    return ok || GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
  }

  void removeEntry(const std::wstring& path, DWORD attrs) {
    if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      if (!removeLink(path, attrs)) note(path, GetLastError());
      return;
    }
    removeDir(path);
  }

  void removeDir(const std::wstring& path) {
    // The folder itself, never what a reparse point names; held against rename and removal.
    HANDLE h = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) note(path, err);
      return;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    bool isDir = GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                 !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (isDir) {
      WIN32_FIND_DATAW fd;
      HANDLE f = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
      std::vector<std::pair<std::wstring, DWORD>> entries;
      if (f != INVALID_HANDLE_VALUE) {
        do {
          std::wstring n = fd.cFileName;
          if (n != L"." && n != L"..") entries.emplace_back(path + L"\\" + n, fd.dwFileAttributes);
        } while (FindNextFileW(f, &fd));
        FindClose(f);
      }
      for (const auto& [child, attrs] : entries) removeEntry(child, attrs);
    }
    CloseHandle(h);
    DWORD attrs = isDir ? info.dwFileAttributes : GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return;
    if (!removeLink(path, attrs)) note(path, GetLastError());
  }
};

}  // namespace

Result<> removeTree(const std::string& path) {
  if (path.empty()) return fail("remove: empty path");
  std::wstring w = toWide(path);
  while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return fail(format("remove %s: %s", path, win::errorText(err)));
  }
  Remover r;
  r.removeEntry(w, attrs);
  if (!r.firstError.empty()) return fail(r.firstError);
  return {};
}

}  // namespace orvik::sys
