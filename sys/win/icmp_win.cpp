#include "sys/icmp.h"

#include <cstring>

#include "sys/win/system_dll.h"

namespace orvik::sys {

namespace {

// iphlpapi's declarations; IPAddr is the address as a 32-bit value in network order.
using CreateFn = HANDLE WINAPI();
using SendEchoFn = DWORD WINAPI(HANDLE h, ULONG dst, void* data, WORD size, void* options, void* reply,
                                DWORD replySize, DWORD timeout);
using CloseFn = BOOL WINAPI(HANDLE h);

win::SystemFunc<CreateFn> create(L"iphlpapi.dll", "IcmpCreateFile");
win::SystemFunc<SendEchoFn> sendEcho(L"iphlpapi.dll", "IcmpSendEcho");
win::SystemFunc<CloseFn> closeFile(L"iphlpapi.dll", "IcmpCloseHandle");

}  // namespace

uintptr_t icmpCreateFile() {
  auto* fn = create.get();
  return fn ? reinterpret_cast<uintptr_t>(fn()) : kIcmpInvalidHandle;
}

uint32_t icmpSendEcho(uintptr_t h, const uint8_t dst[4], const void* data, uint16_t size, void* reply,
                      uint32_t replySize, uint32_t timeoutMs) {
  auto* fn = sendEcho.get();
  if (!fn) return 0;
  ULONG addr;
  memcpy(&addr, dst, 4);
  return fn(reinterpret_cast<HANDLE>(h), addr, const_cast<void*>(data), size, nullptr, reply, replySize, timeoutMs);
}

void icmpCloseHandle(uintptr_t h) {
  if (auto* fn = closeFile.get()) fn(reinterpret_cast<HANDLE>(h));
}

}  // namespace orvik::sys
