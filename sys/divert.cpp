#include "sys/divert.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/bytes.h"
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
// WinDivert 2.2's batched calls: packets back to back, one record each in an array whose size
// in bytes is passed (and, for the receive, returned). No overlapped I/O here: a receive waits
// for at least one packet.
using RecvExFn = int (*)(void* h, void* pkt, unsigned len, unsigned* recvLen, uint64_t flags, divAddr* addr,
                         unsigned* addrLen, void* overlapped);
using SendExFn = int (*)(void* h, const void* pkt, unsigned len, unsigned* sendLen, uint64_t flags,
                         const divAddr* addr, unsigned addrLen, void* overlapped);

constexpr uint32_t kErrorProcNotFound = 127;
constexpr uint32_t kErrorInvalidParameter = 87;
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
      if (missing_.load(std::memory_order_acquire)) return nullptr;
      p = divplat::libraryProc(lib, name_);
      // A function the library lacks is not looked up again on every packet.
      if (!p) missing_.store(true, std::memory_order_release);
      fn_.store(p, std::memory_order_release);
    }
    return reinterpret_cast<Fn>(p);
  }

 private:
  const char* name_;
  std::atomic<void*> fn_{nullptr};
  std::atomic<bool> missing_{false};
};

struct divBinding {
  void* lib = nullptr;
  divFunc open{"WinDivertOpen"};
  divFunc recv{"WinDivertRecv"};
  divFunc send{"WinDivertSend"};
  divFunc close{"WinDivertClose"};
  divFunc shutdown{"WinDivertShutdown"};
  divFunc checksums{"WinDivertHelperCalcChecksums"};
  divFunc recvEx{"WinDivertRecvEx"};  // absent from older libraries: one packet at a time
  divFunc sendEx{"WinDivertSendEx"};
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


}  // namespace

uint32_t divAddr::ifIdx() const { return loadLE32(Data); }
uint32_t divAddr::subIfIdx() const { return loadLE32(Data + 4); }
void divAddr::setIfIdx(uint32_t v) { storeLE32(Data, v); }
void divAddr::setSubIfIdx(uint32_t v) { storeLE32(Data + 4, v); }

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

size_t divPacketLength(std::span<const uint8_t> b) {
  if (b.empty()) return 0;
  size_t n = 0;
  if ((b[0] >> 4) == 4 && b.size() >= 20) {
    n = size_t(b[2]) << 8 | b[3];
    if (n < size_t(b[0] & 15) * 4 || n < 20) return 0;
  } else if ((b[0] >> 4) == 6 && b.size() >= 40) {
    n = 40 + (size_t(b[4]) << 8 | b[5]);
  }
  return n <= b.size() ? n : 0;
}

Result<size_t> divHandle::recvBatch(std::span<uint8_t> buf, std::span<divAddr> addrs, std::span<uint32_t> lens) const {
  const size_t most = std::min({addrs.size(), lens.size(), kDivBatchMax});
  if (most == 0) return fail(callError("WinDivertRecvEx", kErrorInvalidParameter));
  divBinding* b = current.load(std::memory_order_acquire);
  auto fn = b ? b->recvEx.get<RecvExFn>(b->lib) : nullptr;
  if (!fn) {
    auto n = recv(buf, addrs[0]);
    if (!n) return fail(n.error());
    lens[0] = *n;
    return size_t(1);
  }
  unsigned got = 0;
  unsigned addrLen = unsigned(most * sizeof(divAddr));
  const unsigned cap = buf.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : unsigned(buf.size());
  if (!fn(reinterpret_cast<void*>(v_), buf.data(), cap, &got, 0, addrs.data(), &addrLen, nullptr))
    return fail(callError("WinDivertRecvEx", divplat::lastError()));
  size_t count = std::clamp<size_t>(addrLen / sizeof(divAddr), 1, most);
  std::span<const uint8_t> rest(buf.data(), std::min<size_t>(got, buf.size()));
  // Each packet's own header gives its length; the last one takes what remains, as a single
  // receive would. A header that does not fit ends the batch there.
  for (size_t i = 0; i < count; i++) {
    size_t n = i + 1 == count ? rest.size() : divPacketLength(rest);
    if (n == 0 || n == rest.size()) {
      lens[i] = uint32_t(rest.size());
      return i + 1;
    }
    lens[i] = uint32_t(n);
    rest = rest.subspan(n);
  }
  return count;
}

Result<> divHandle::sendBatch(std::span<const uint8_t> pkts, std::span<const uint32_t> lens,
                              std::span<const divAddr> addrs) const {
  const size_t count = std::min(lens.size(), addrs.size());
  divBinding* b = current.load(std::memory_order_acquire);
  auto fn = b ? b->sendEx.get<SendExFn>(b->lib) : nullptr;
  Result<> first;
  size_t at = 0;
  if (!fn) {
    for (size_t i = 0; i < count && at + lens[i] <= pkts.size(); at += lens[i], i++)
      if (auto r = send(pkts.subspan(at, lens[i]), addrs[i]); !r && first) first = fail(r.error());
    return first;
  }
  for (size_t i = 0; i < count;) {
    const size_t start = at, from = i;
    for (; i < count && i - from < kDivBatchMax && at + lens[i] <= pkts.size(); i++) at += lens[i];
    if (i == from) break;  // lengths past the bytes given
    unsigned sent = 0;
    if (!fn(reinterpret_cast<void*>(v_), pkts.data() + start, unsigned(at - start), &sent, 0, addrs.data() + from,
            unsigned((i - from) * sizeof(divAddr)), nullptr) &&
        first)
      first = fail(callError("WinDivertSendEx", divplat::lastError()));
  }
  return first;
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
