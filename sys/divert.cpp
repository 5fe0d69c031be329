#include "sys/divert.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "sys/divert_platform.h"

namespace orvik::sys {

namespace {

// The library's own declarations, written from WinDivert 2's documented API. HANDLE is a
// pointer, BOOL an int, UINT an unsigned int, and the layer and shutdown enums are ints.
using OpenFn = void* (*)(const char* filter, int32_t layer, int16_t priority, uint64_t flags);
using RecvFn = int (*)(void* h, void* pkt, unsigned len, unsigned* recvLen, divAddr* addr);
using SendFn = int (*)(void* h, const void* pkt, unsigned len, unsigned* sendLen, const divAddr* addr);
using ShutdownFn = int (*)(void* h, int32_t how);
using CloseFn = int (*)(void* h);
using ChecksumsFn = int (*)(void* pkt, unsigned len, divAddr* addr, uint64_t flags);

constexpr uint32_t kErrorProcNotFound = 127;
constexpr int32_t kShutdownBoth = 3;
const uintptr_t kInvalidHandle = ~uintptr_t{0};

// One function of the loaded library, looked up on its first call.
class divFunc {
 public:
  explicit divFunc(const char* name) : name_(name) {}
  template <class Fn>
  Fn get(void* lib) {
    void* p = fn_.load(std::memory_order_acquire);
    if (!p) {
      p = divplat::libraryProc(lib, name_);
      fn_.store(p, std::memory_order_release);
    }
    return reinterpret_cast<Fn>(p);
  }

 private:
  const char* name_;
  std::atomic<void*> fn_{nullptr};
};

struct divBinding {
  void* lib = nullptr;
  divFunc open{"WinDivertOpen"};
  divFunc recv{"WinDivertRecv"};
  divFunc send{"WinDivertSend"};
  divFunc close{"WinDivertClose"};
  divFunc shutdown{"WinDivertShutdown"};
  divFunc checksums{"WinDivertHelperCalcChecksums"};
};

// Replaced by every loadDivert. Earlier bindings are kept, so a call that read the old pointer
// still finds live memory (an engine never runs across a reload anyway).
std::atomic<divBinding*> current{nullptr};

// Guards every binding made: one per library that loadDivert loaded, never freed.
std::mutex bindingsMu;
std::vector<std::unique_ptr<divBinding>>& bindings() {
  static auto* all = new std::vector<std::unique_ptr<divBinding>>;
  return *all;
}

Error callError(const char* fn, uint32_t code) { return errorf("%s failed: Windows error %d", fn, code); }

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void putLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}

}  // namespace

uint32_t divAddr::ifIdx() const { return le32(Data); }
uint32_t divAddr::subIfIdx() const { return le32(Data + 4); }
void divAddr::setIfIdx(uint32_t v) { putLe32(Data, v); }
void divAddr::setSubIfIdx(uint32_t v) { putLe32(Data + 4, v); }

std::mutex pinsMu;  // guards pins
std::vector<std::pair<std::string, LibraryCheck>> pins;

void pinDivertLibrary(const std::string& dir, LibraryCheck check) {
  std::lock_guard lk(pinsMu);
  for (auto& [d, c] : pins) {
    if (d == dir) {
      c = std::move(check);
      return;
    }
  }
  pins.emplace_back(dir, std::move(check));
}

Result<> loadDivert(const std::string& dir) {
  LibraryCheck pinned;
  {
    std::lock_guard lk(pinsMu);
    for (const auto& [d, c] : pins)
      if (d == dir) pinned = c;
  }
  auto lib = divplat::openLibrary(dir, pinned ? &pinned : nullptr);
  if (!lib) return fail(errorf("WinDivert.dll کنار برنامه پیدا نشد: %w", lib.error()));
  std::lock_guard lk(bindingsMu);
  divBinding* b = nullptr;
  for (auto& known : bindings())
    if (known->lib == *lib) b = known.get();
  if (!b) {
    bindings().push_back(std::make_unique<divBinding>());
    b = bindings().back().get();
    b->lib = *lib;
  }
  current.store(b, std::memory_order_release);
  return {};
}

Result<divHandle> divOpen(const std::string& filter, int32_t layer, int16_t priority, uint64_t flags) {
  if (filter.find('\0') != std::string::npos) return fail("filter contains a NUL byte");
  divBinding* b = current.load(std::memory_order_acquire);
  if (!b) return fail("WinDivert is not loaded");
  auto fn = b->open.get<OpenFn>(b->lib);
  if (!fn) return fail(divError(kErrorProcNotFound));
  void* h = fn(filter.c_str(), layer, priority, flags);
  if (reinterpret_cast<uintptr_t>(h) == kInvalidHandle) return fail(divError(divplat::lastError()));
  return divHandle(reinterpret_cast<uintptr_t>(h));
}

Error divError(uint32_t code) {
  switch (code) {
    case 2:
    case 3:
      return errorf("فایل WinDivert64.sys کنار برنامه نیست (%d)", code);
    case 5:
      return Error("برنامه باید با دسترسی Administrator اجرا بشه (5)");
    case 577:
      return Error("ویندوز امضای درایور WinDivert رو قبول نکرد؛ Secure Boot یا آنتیویروس رو چک کن (577)");
    case 654:
      return Error("نسخهی دیگهای از WinDivert در حال اجراست؛ سیستم رو ریاستارت کن (654)");
    case 1060:
      return Error("سرویس درایور WinDivert نصب نشد؛ آنتیویروس رو چک کن (1060)");
    case 1275:
      return Error("درایور WinDivert بلاک شد؛ معمولاً آنتیویروس یا Memory Integrity (1275)");
    default:
      return errorf("WinDivert error %d", code);
  }
}

Result<uint32_t> divHandle::recv(std::span<uint8_t> buf, divAddr& addr) const {
  divBinding* b = current.load(std::memory_order_acquire);
  auto fn = b ? b->recv.get<RecvFn>(b->lib) : nullptr;
  if (!fn) return fail(callError("WinDivertRecv", kErrorProcNotFound));
  unsigned n = 0;
  unsigned cap = buf.size() > 65535 ? 65535 : unsigned(buf.size());
  if (!fn(reinterpret_cast<void*>(v_), buf.data(), cap, &n, &addr))
    return fail(callError("WinDivertRecv", divplat::lastError()));
  return uint32_t(n);
}

Result<> divHandle::send(std::span<const uint8_t> pkt, const divAddr& addr) const {
  divBinding* b = current.load(std::memory_order_acquire);
  auto fn = b ? b->send.get<SendFn>(b->lib) : nullptr;
  if (!fn) return fail(callError("WinDivertSend", kErrorProcNotFound));
  unsigned sent = 0;
  if (!fn(reinterpret_cast<void*>(v_), pkt.data(), unsigned(pkt.size()), &sent, &addr))
    return fail(callError("WinDivertSend", divplat::lastError()));
  return {};
}

void divHandle::shutdown() const {
  divBinding* b = current.load(std::memory_order_acquire);
  if (!b || v_ == 0) return;
  if (auto fn = b->shutdown.get<ShutdownFn>(b->lib)) fn(reinterpret_cast<void*>(v_), kShutdownBoth);
}

void divHandle::close() const {
  divBinding* b = current.load(std::memory_order_acquire);
  if (!b || v_ == 0) return;
  if (auto fn = b->close.get<CloseFn>(b->lib)) fn(reinterpret_cast<void*>(v_));
}

void calcChecksums(std::span<uint8_t> pkt, divAddr& addr) {
  divBinding* b = current.load(std::memory_order_acquire);
  if (auto fn = b ? b->checksums.get<ChecksumsFn>(b->lib) : nullptr) fn(pkt.data(), unsigned(pkt.size()), &addr, 0);
}

}  // namespace orvik::sys
