#include "app/extract_windivert.h"

#include <gcrypt.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "layout/fs_path.h"
#include "layout/layout.h"
#include "layout/platform.h"
#include "base/format.h"
#include "sys/divert.h"
#include "sys/new_file.h"
#include "sys/protected_dir.h"
#include "wg/gcrypt_init.h"

namespace orvik::app {

namespace fs = std::filesystem;

namespace {

Result<std::vector<uint8_t>> readAll(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return fail("not a file");
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail("cannot read");
  std::vector<uint8_t> out;
  char buf[16384];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) out.insert(out.end(), buf, buf + in.gcount());
  if (in.bad()) return fail("cannot read");
  return out;
}

// A file of ours made fresh: whatever has the name goes first (a file planted under it would
// stay its planter's when opened with truncation), then the name is created exclusively.
Result<> writeFresh(const std::string& path, std::span<const uint8_t> bytes) {
  std::error_code ec;
  fs::remove(layout::fsPath(path), ec);
  if (ec) return fail(errorf("remove %s: %w", path, Error(ec.message())));
  if (Result<> w = sys::writeNewFile(path, bytes); !w) return fail(w.error());
  return {};
}

}  // namespace

std::vector<uint8_t> sha256(std::span<const uint8_t> bytes) {
  wg::initGcrypt();
  std::vector<uint8_t> out(32);
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), bytes.data(), bytes.size());
  return out;
}

Result<std::string> extractWinDivert(std::span<const CarriedFile> carried) {
  return extractWinDivertTo(layout::driverDir(), carried);
}

Result<std::string> extractWinDivertTo(const std::string& dir, std::span<const CarriedFile> carried) {
  // The shared data folder and the driver folder in it: the elevated client's own.
  for (const std::string& d : {layout::dirName(dir), dir}) {
    if (Result<> made = sys::makeProtectedDir(d, sys::DirAccess::UsersReadExecute); !made) return fail(made.error());
  }
  for (std::string_view name : layout::kDriverFiles) {
    const CarriedFile* file = nullptr;
    for (const CarriedFile& c : carried)
      if (c.name == name) file = &c;
    // A build configured without the driver files carries none: say which one is missing.
    if (!file) return fail(format("%s: not carried by this build", name));

    std::string path = layout::join(dir, name);
    Result<std::vector<uint8_t>> have = readAll(layout::fsPath(path));
    if (have && sha256(*have) == sha256(file->bytes)) continue;

    std::string tmp = path + ".tmp";
    if (Result<> w = writeFresh(tmp, file->bytes); !w) return fail(w.error());
    std::error_code ec;
    fs::rename(layout::fsPath(tmp), layout::fsPath(path), ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(layout::fsPath(tmp), ignored);
      return fail(errorf("%s: %w", name, Error(ec.message())));
    }
  }
  // The library loads later (at connect): only while its file still has the carried digest.
  for (const CarriedFile& c : carried) {
    if (c.name != "WinDivert.dll") continue;
    sys::pinDivertLibrary(dir, [want = sha256(c.bytes)](std::span<const uint8_t> file) { return sha256(file) == want; });
  }
  return dir;
}

}  // namespace orvik::app
