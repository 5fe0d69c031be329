#include <windows.h>

#include "base/format.h"
#include "base/utf.h"
#include "sys/held_dir.h"
#include "sys/remove_tree.h"
#include "sys/win/nt_file.h"
#include "sys/win/win_error.h"

namespace orvik::sys {

namespace {

// Read and write sharing only: while it is held nobody renames or removes the folder.
constexpr ULONG kHoldShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ACCESS_MASK kHoldAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

HANDLE asHandle(HeldDir::Native n) { return reinterpret_cast<HANDLE>(n); }

Result<HANDLE> checked(HANDLE h, const std::string& shown) {
  if (!win::isPlainFolder(h)) {
    CloseHandle(h);
    return fail(format("%s is a link or no folder", shown));
  }
  return h;
}

}  // namespace

void HeldDir::close() {
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) CloseHandle(asHandle(*it));
  chain_.clear();
}

Result<HeldDir> HeldDir::open(const std::string& root, std::span<const std::string> below) {
  HeldDir d;
  d.path_ = root;
  const DWORD rootAttrs = GetFileAttributesW(toWide(root).c_str());
  if (rootAttrs != INVALID_FILE_ATTRIBUTES && (rootAttrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return fail(format("%s is a link or no folder", root));
  }
  HANDLE top = CreateFileW(toWide(root).c_str(), kHoldAccess, kHoldShare, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (top == INVALID_HANDLE_VALUE) return fail(format("open %s: %s", root, win::errorText(GetLastError())));
  Result<HANDLE> t = checked(top, root);
  if (!t) return fail(t.error());
  d.chain_.push_back(reinterpret_cast<Native>(*t));
  for (const std::string& name : below) {
    d.path_ += "\\" + name;
    if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/:") != std::string::npos) {
      return fail(format("open %s: not a single name", d.path_));
    }
    const HANDLE parent = asHandle(d.chain_.back());
    const std::wstring wname = toWide(name);
    ULONG st = 0;
    const ULONG attrs = win::attributesRelative(parent, wname, &st);
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail(format("open %s: %s", d.path_, win::ntText(st)));
    win::Opened o = win::openRelative(parent, wname, kHoldAccess, kHoldShare, win::kNtOpen, win::kNtDirectoryFile);
    if (o.handle == INVALID_HANDLE_VALUE) return fail(format("open %s: %s", d.path_, win::ntText(o.status)));
    if (win::isReparse(attrs, o.handle)) {
      CloseHandle(o.handle);
      return fail(format("%s is a link or no folder", d.path_));
    }
    Result<HANDLE> next = checked(o.handle, d.path_);
    if (!next) return fail(next.error());
    d.chain_.push_back(reinterpret_cast<Native>(*next));
    d.names_.push_back(name);
  }
  return d;
}

Result<> HeldDir::check() const {
  if (chain_.empty()) return fail("folder: not held");
  // A held folder cannot be renamed or removed, but once emptied it can become a mount point.
  if (!win::isPlainFolder(asHandle(chain_.back()))) return fail(format("%s is no longer the folder that was checked", path_));
  return {};
}

Result<std::string> HeldDir::readFile(std::string_view name, size_t max) const {
  if (Result<> ok = check(); !ok) return fail(ok.error());
  const std::string shown = path_ + "\\" + std::string(name);
  if (name.empty() || name.find_first_of("\\/:") != std::string_view::npos) {
    return fail(format("read %s: not a single name", shown));
  }
  ULONG st = 0;
  const ULONG attrs = win::attributesRelative(asHandle(chain_.back()), toWide(name), &st);
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(format("read %s: %s", shown, win::ntText(st)));
  win::Opened o = win::openRelative(asHandle(chain_.back()), toWide(name), GENERIC_READ, FILE_SHARE_READ, win::kNtOpen,
                                    win::kNtNonDirectoryFile);
  if (o.handle == INVALID_HANDLE_VALUE) return fail(format("read %s: %s", shown, win::ntText(o.status)));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(o.handle, &info) || win::isReparse(attrs, o.handle) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || info.nNumberOfLinks != 1) {
    CloseHandle(o.handle);
    return fail(format("read %s: a link or no file of its own", shown));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(o.handle, buf, sizeof buf, &n, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(o.handle);
      return fail(format("read %s: %s", shown, win::errorText(err)));
    }
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > max) {
      CloseHandle(o.handle);
      return fail(format("read %s: larger than %d bytes", shown, static_cast<uint64_t>(max)));
    }
  }
  CloseHandle(o.handle);
  return out;
}

Result<> HeldDir::removeHeld() {
  if (chain_.size() < 2) return fail(format("remove %s: nothing above it is held", path_));
  if (Result<> ok = check(); !ok) return fail(ok.error());
  const Native parent = chain_[chain_.size() - 2];
  // Our own hold shares no delete: it goes first, the folder above stays held.
  CloseHandle(asHandle(chain_.back()));
  chain_.pop_back();
  Result<> r = removeTreeAt(parent, names_.back(), path_);
  close();
  return r;
}

}  // namespace orvik::sys
