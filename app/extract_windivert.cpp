#include "app/extract_windivert.h"

#include <gcrypt.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "layout/fs_path.h"
#include "layout/layout.h"
#include "layout/platform.h"
#include "base/format.h"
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

Result<> writeFile(const std::string& path, std::span<const uint8_t> bytes) {
  fs::path p = layout::fsPath(path);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return fail(format("open %s: cannot create", path));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return fail(format("write %s: failed", path));
  std::error_code ec;
  fs::permissions(p, fs::perms(0644), ec);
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
  if (!layout::makeDirs(dir, 0755)) return fail(format("mkdir %s: cannot create", dir));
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
    if (Result<> w = writeFile(tmp, file->bytes); !w) return fail(w.error());
    std::error_code ec;
    fs::rename(layout::fsPath(tmp), layout::fsPath(path), ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(layout::fsPath(tmp), ignored);
      return fail(errorf("%s: %w", name, Error(ec.message())));
    }
  }
  return dir;
}

}  // namespace orvik::app
