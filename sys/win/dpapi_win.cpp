#include <windows.h>

#include "base/format.h"
#include "base/secret.h"
#include "sys/dpapi.h"
#include "sys/win/system_dll.h"
#include "sys/win/win_error.h"

namespace orvik::sys {

namespace {

// crypt32's DATA_BLOB and functions, bound by name.
struct Blob {
  DWORD cbData;
  BYTE* pbData;
};
using CryptProtectDataFn = BOOL WINAPI(Blob* in, LPCWSTR description, Blob* entropy, PVOID reserved, PVOID prompt,
                                       DWORD flags, Blob* out);
using CryptUnprotectDataFn = BOOL WINAPI(Blob* in, LPWSTR* description, Blob* entropy, PVOID reserved, PVOID prompt,
                                         DWORD flags, Blob* out);

win::SystemFunc<CryptProtectDataFn> protectData(L"crypt32.dll", "CryptProtectData");
win::SystemFunc<CryptUnprotectDataFn> unprotectData(L"crypt32.dll", "CryptUnprotectData");

constexpr DWORD kCryptProtectUIForbidden = 0x1;

Result<std::vector<uint8_t>> take(Blob& out, bool secret) {
  std::vector<uint8_t> v(out.pbData, out.pbData + out.cbData);
  if (secret) wipe(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return v;
}

}  // namespace

bool userProtectionAvailable() { return true; }

Result<std::vector<uint8_t>> protectForUser(std::span<const uint8_t> plain) {
  auto* fn = protectData.get();
  if (!fn) return fail("CryptProtectData is not available");
  Blob in{static_cast<DWORD>(plain.size()), const_cast<BYTE*>(plain.data())};
  Blob out{0, nullptr};
  if (!fn(&in, L"OrvikLane", nullptr, nullptr, nullptr, kCryptProtectUIForbidden, &out))
    return fail(format("CryptProtectData: %s", win::errorText(GetLastError())));
  return take(out, false);
}

Result<std::vector<uint8_t>> unprotectForUser(std::span<const uint8_t> sealed) {
  auto* fn = unprotectData.get();
  if (!fn) return fail("CryptUnprotectData is not available");
  Blob in{static_cast<DWORD>(sealed.size()), const_cast<BYTE*>(sealed.data())};
  Blob out{0, nullptr};
  if (!fn(&in, nullptr, nullptr, nullptr, nullptr, kCryptProtectUIForbidden, &out))
    return fail(format("CryptUnprotectData: %s", win::errorText(GetLastError())));
  return take(out, true);
}

}  // namespace orvik::sys
