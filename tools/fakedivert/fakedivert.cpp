// fakedivert: a WinDivert-compatible test library. It exports WinDivert 2's functions that the
// client binds (WinDivertOpen, WinDivertRecv, WinDivertSend, WinDivertShutdown, WinDivertClose,
// WinDivertHelperCalcChecksums, and 2.2's batched WinDivertRecvEx and WinDivertSendEx, which a
// build with FDV_NO_BATCH leaves out, as older libraries do) with their documented arguments, but instead of
// a driver its handles take packets from, and hand sent packets to, a channel that a test
// drives: the fdv* control functions in the same process, or a peer over loopback TCP when
// FAKEDIVERT_PEER names one.
//
// Like WinDivert, an open fails with error 2 when WinDivert64.sys does not lie beside the
// library. Failed calls leave their Windows error code in GetLastError (errno on Linux).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#define FDV_EXPORT extern "C" __declspec(dllexport)
#else
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#define FDV_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/checksum.h"
#include "tools/fakedivert/channel.h"

namespace fdv {

using orvik::fakedivert::Frame;
using orvik::fakedivert::HandleState;
using orvik::fakedivert::kAddrSize;
namespace codes = orvik::fakedivert;
using orvik::loadLE32;
using orvik::fakedivert::appendLE32;

void setLastError(uint32_t code) {
#ifdef _WIN32
  SetLastError(code);
#else
  errno = int(code);
#endif
}

// The folder this library was loaded from, with a trailing separator.
std::string ownDir() {
#ifdef _WIN32
  HMODULE self = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCSTR>(&ownDir), &self);
  char path[MAX_PATH * 2];
  DWORD n = GetModuleFileNameA(self, path, sizeof(path));
  std::string p(path, n);
  size_t cut = p.find_last_of("\\/");
#else
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&ownDir), &info);
  std::string p = info.dli_fname ? info.dli_fname : "";
  size_t cut = p.find_last_of('/');
#endif
  return cut == std::string::npos ? std::string() : p.substr(0, cut + 1);
}

bool driverPresent() {
  std::FILE* f = std::fopen((ownDir() + "WinDivert64.sys").c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

struct packet {
  uint8_t addr[kAddrSize];
  std::vector<uint8_t> bytes;
};

struct sentPacket {
  uint32_t open;
  packet p;
};

// One open, successful or not. Records are never freed: a handle value stays valid memory for
// the life of the process, so a late call on a closed handle fails cleanly.
struct handle {
  uint32_t index = 0;  // position among all opens since the last reset
  std::string filter;
  HandleState state = HandleState::Open;
  std::deque<packet> in;
  int waiting = 0;  // receives blocked on this handle
  uint64_t generation = 0;
  uint32_t recvError = 0;  // while not 0, every receive fails at once with this code
  uint64_t recvCalls = 0;  // receives asked for, failed ones included
  uint64_t sendsMade = 0;  // packets this handle was asked to send, failed ones included
  uint64_t failSendAt = ~uint64_t{0};  // the packet (counted by sendsMade) that fails
  uint32_t failSendCode = 0;
  // While set, receives hand out the queued packets over and over (from `repeatAt` on) instead of
  // taking them, and sends are counted only: a steady stream that allocates nothing.
  bool repeat = false;
  size_t repeatAt = 0;
  bool paused = false;  // receives wait although packets are queued, so that a batch gathers
  uint64_t batches = 0;      // batched receives that returned packets
  uint64_t batchedPackets = 0;  // packets they returned
};

struct failRule {
  std::string contains;  // empty: every filter
  uint32_t code;
};

class peerLink;

struct state {
  std::mutex mu;  // guards every field below
  std::condition_variable changed;
  uint64_t generation = 1;  // bumped by reset; handles of older generations are dead
  std::vector<handle*> opens;
  std::vector<std::unique_ptr<handle>> every;  // owns every handle ever made; never shrinks
  std::vector<failRule> rules;
  bool refuseMain = false;
  std::deque<sentPacket> sent;
  uint32_t closedSends = 0;  // sends on a handle after its shutdown or close
  uint32_t sendsAfterClose = 0;  // of those, sends on a closed handle
  uint64_t sentCount = 0;  // packets sent since the reset, those only counted included
  uint32_t earlyCloses = 0;  // closes while another handle was still open (not yet shut down)
  peerLink* peer = nullptr;  // set once, when FAKEDIVERT_PEER names a peer
  bool peerTried = false;
};

state& st() {
  static state* s = new state;  // never destroyed: tasks may still call in at process exit
  return *s;
}

// ----- the loopback channel to a peer in another process -----

#ifdef _WIN32
using sock_t = SOCKET;
constexpr sock_t kNoSocket = INVALID_SOCKET;
void closeSocket(sock_t s) { closesocket(s); }
#else
using sock_t = int;
constexpr sock_t kNoSocket = -1;
void closeSocket(sock_t s) { ::close(s); }
#endif

bool sendAll(sock_t s, const uint8_t* p, size_t n) {
  while (n > 0) {
#ifdef MSG_NOSIGNAL
    // A peer that went away must not end the process with SIGPIPE.
    int k = int(::send(s, reinterpret_cast<const char*>(p), int(n), MSG_NOSIGNAL));
#else
    int k = int(::send(s, reinterpret_cast<const char*>(p), int(n), 0));
#endif
    if (k <= 0) return false;
    p += k, n -= size_t(k);
  }
  return true;
}

bool recvAll(sock_t s, uint8_t* p, size_t n) {
  while (n > 0) {
    int k = int(::recv(s, reinterpret_cast<char*>(p), int(n), 0));
    if (k <= 0) return false;
    p += k, n -= size_t(k);
  }
  return true;
}

class peerLink {
 public:
  explicit peerLink(sock_t s) : sock_(s) {
    reader_ = std::thread([this] { readLoop(); });
    reader_.detach();
  }

  // Asks the peer whether the open succeeds; a lost peer fails it.
  uint32_t open(uint32_t index, const std::string& filter) {
    std::vector<uint8_t> pl;
    appendLE32(pl, index);
    pl.insert(pl.end(), filter.begin(), filter.end());
    if (!write(Frame::Open, pl)) return codes::kErrorInvalidHandle;
    std::unique_lock lk(mu_);
    while (!lost_ && !answers_.count(index)) answered_.wait_for(lk, std::chrono::milliseconds(50));
    if (!answers_.count(index)) return codes::kErrorInvalidHandle;
    return answers_[index];
  }

  void sent(uint32_t index, const uint8_t* addr, const uint8_t* pkt, size_t n) {
    std::vector<uint8_t> pl;
    pl.reserve(4 + kAddrSize + n);
    appendLE32(pl, index);
    pl.insert(pl.end(), addr, addr + kAddrSize);
    pl.insert(pl.end(), pkt, pkt + n);
    write(Frame::Sent, pl);
  }

  void stateChanged(uint32_t index, HandleState s) {
    std::vector<uint8_t> pl;
    appendLE32(pl, index);
    appendLE32(pl, uint32_t(s));
    write(Frame::Closed, pl);
  }

 private:
  bool write(Frame type, const std::vector<uint8_t>& pl) {
    std::vector<uint8_t> f;
    appendLE32(f, uint32_t(pl.size() + 1));
    f.push_back(uint8_t(type));
    f.insert(f.end(), pl.begin(), pl.end());
    std::lock_guard lk(writeMu_);
    return sendAll(sock_, f.data(), f.size());
  }

  void readLoop();

  sock_t sock_;
  std::thread reader_;
  std::mutex writeMu_;  // guards writes on sock_
  std::mutex mu_;       // guards answers_, lost_
  std::condition_variable answered_;
  std::unordered_map<uint32_t, uint32_t> answers_;
  bool lost_ = false;
};

void queuePacket(uint32_t index, const uint8_t* addr, const uint8_t* pkt, size_t n);

void peerLink::readLoop() {
  for (;;) {
    uint8_t hdr[5];
    if (!recvAll(sock_, hdr, 5)) break;
    uint32_t len = loadLE32(hdr);
    if (len < 1 || len > (1u << 20)) break;
    std::vector<uint8_t> pl(len - 1);
    if (!pl.empty() && !recvAll(sock_, pl.data(), pl.size())) break;
    Frame type = Frame(hdr[4]);
    if (type == Frame::Opened && pl.size() >= 8) {
      std::lock_guard lk(mu_);
      answers_[loadLE32(pl.data())] = loadLE32(pl.data() + 4);
      answered_.notify_all();
    } else if (type == Frame::Push && pl.size() >= 4 + kAddrSize) {
      queuePacket(loadLE32(pl.data()), pl.data() + 4, pl.data() + 4 + kAddrSize, pl.size() - 4 - kAddrSize);
    }
  }
  {
    std::lock_guard lk(mu_);
    lost_ = true;
    answered_.notify_all();
  }
  // Without its channel no packet can come any more: end the receives as a shutdown does.
  state& s = st();
  std::lock_guard lk(s.mu);
  for (handle* h : s.opens)
    if (h->state == HandleState::Open) h->state = HandleState::ShutDown;
  s.changed.notify_all();
}

// Connects to the peer named by FAKEDIVERT_PEER ("127.0.0.1:port"), once; nullptr without one.
peerLink* connectPeer() {
  const char* env = std::getenv(orvik::fakedivert::kPeerEnv);
  if (!env || !*env) return nullptr;
  std::string spec(env);
  size_t colon = spec.rfind(':');
  if (colon == std::string::npos) return nullptr;
#ifdef _WIN32
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(std::atoi(spec.c_str() + colon + 1)));
  if (inet_pton(AF_INET, spec.substr(0, colon).c_str(), &to.sin_addr) != 1) return nullptr;
  sock_t s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) return nullptr;
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    closeSocket(s);
    return nullptr;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
  return new peerLink(s);
}

// ----- handles -----

handle* live(void* h) {
  // Caller holds st().mu.
  state& s = st();
  for (handle* x : s.opens)
    if (x == h) return x->generation == s.generation ? x : nullptr;
  return nullptr;
}

void queuePacket(uint32_t index, const uint8_t* addr, const uint8_t* pkt, size_t n) {
  state& s = st();
  std::lock_guard lk(s.mu);
  if (index >= s.opens.size()) return;
  handle* h = s.opens[index];
  if (h->state != HandleState::Open) return;
  packet p;
  std::memcpy(p.addr, addr, kAddrSize);
  p.bytes.assign(pkt, pkt + n);
  h->in.push_back(std::move(p));
  s.changed.notify_all();
}

uint32_t localOpenCode(state& s, const std::string& filter) {
  // Caller holds s.mu.
  for (const failRule& r : s.rules)
    if (r.contains.empty() || filter.find(r.contains) != std::string::npos) return r.code;
  // A WinDivert that cannot take the address-range comparisons of the main filter.
  if (s.refuseMain && filter.find("ip.DstAddr <") != std::string::npos) return codes::kErrorInvalidParameter;
  return 0;
}

}  // namespace fdv

using namespace fdv;

// ----- WinDivert 2's functions -----

FDV_EXPORT void* WinDivertOpen(const char* filter, int32_t layer, int16_t priority, uint64_t flags) {
  (void)priority;
  (void)flags;
  state& s = st();
  handle* h = new handle;
  h->filter = filter ? filter : "";
  uint32_t code = 0;
  peerLink* peer;
  {
    std::lock_guard lk(s.mu);
    if (!s.peerTried) {
      s.peerTried = true;
      s.peer = connectPeer();
    }
    peer = s.peer;
    h->index = uint32_t(s.opens.size());
    h->generation = s.generation;
    s.opens.push_back(h);
    s.every.emplace_back(h);
    if (!filter || layer != 0) code = codes::kErrorInvalidParameter;
    if (code == 0 && !driverPresent()) code = codes::kErrorFileNotFound;
    if (code == 0 && !peer) code = localOpenCode(s, h->filter);
    if (code != 0) h->state = HandleState::Failed;
  }
  if (code == 0 && peer) {
    code = peer->open(h->index, h->filter);
    if (code != 0) {
      std::lock_guard lk(s.mu);
      h->state = HandleState::Failed;
    }
  }
  s.changed.notify_all();
  if (code != 0) {
    setLastError(code);
    return reinterpret_cast<void*>(~uintptr_t{0});
  }
  return h;
}

namespace {
// Waits until `hv` has a packet queued: the handle, or nullptr with the error set. Queued
// packets are still received after a shutdown, as WinDivert drains its queue.
handle* waitPacket(void* hv, std::unique_lock<std::mutex>& lk) {
  state& s = st();
  handle* h = live(hv);
  if (!h || h->state == HandleState::Failed || h->state == HandleState::Closed) {
    setLastError(codes::kErrorInvalidHandle);
    return nullptr;
  }
  h->recvCalls++;
  if (h->recvError != 0) {  // a failing driver on a handle that stays open
    s.changed.notify_all();
    setLastError(h->recvError);
    return nullptr;
  }
  h->waiting++;
  s.changed.notify_all();
  while ((h->in.empty() || h->paused) && h->state == HandleState::Open && h->generation == s.generation &&
         h->recvError == 0)
    s.changed.wait_for(lk, std::chrono::milliseconds(100));
  h->waiting--;
  if (h->in.empty() && h->recvError != 0) {
    setLastError(h->recvError);
    return nullptr;
  }
  if (h->in.empty()) {
    // WinDivert's answer once a handle is shut down and its queue is drained.
    setLastError(h->state == HandleState::Closed ? codes::kErrorInvalidHandle : codes::kErrorNoData);
    return nullptr;
  }
  return h;
}

// Records one packet sent through `h` (or fails it as the test asked). Caller holds st().mu.
bool sendOne(handle* h, const uint8_t* pkt, size_t len, const uint8_t* addr, bool toPeer) {
  state& s = st();
  if (h->sendsMade++ == h->failSendAt) {
    setLastError(h->failSendCode);
    return false;
  }
  s.sentCount++;
  if (h->repeat) return true;
  if (!toPeer) {
    sentPacket sp;
    sp.open = h->index;
    std::memcpy(sp.p.addr, addr, kAddrSize);
    sp.p.bytes.assign(pkt, pkt + len);
    s.sent.push_back(std::move(sp));
    s.changed.notify_all();
  }
  return true;
}

// A send on `hv` that cannot go ahead: the error set, sends after shutdown or close counted.
// Caller holds st().mu.
handle* sendable(void* hv, bool args) {
  state& s = st();
  handle* h = live(hv);
  if (h && h->state == HandleState::Open && args) return h;
  setLastError(h && h->state == HandleState::Open ? codes::kErrorInvalidParameter : codes::kErrorInvalidHandle);
  if (h && (h->state == HandleState::ShutDown || h->state == HandleState::Closed)) s.closedSends++;
  if (h && h->state == HandleState::Closed) s.sendsAfterClose++;
  return nullptr;
}

// The length of the IPv4 or IPv6 packet at the start of p[0..n), 0 when its header gives none
// that fits: a batch carries its packets back to back, split by their own headers.
[[maybe_unused]] size_t ipLength(const uint8_t* p, size_t n) {
  size_t len = 0;
  if (n >= 20 && (p[0] >> 4) == 4) len = size_t(p[2]) << 8 | p[3];
  if (n >= 40 && (p[0] >> 4) == 6) len = 40 + (size_t(p[4]) << 8 | p[5]);
  return len >= 20 && len <= n ? len : 0;
}
}  // namespace

FDV_EXPORT int WinDivertRecv(void* hv, void* pkt, unsigned len, unsigned* recvLen, void* addr) {
  state& s = st();
  std::unique_lock lk(s.mu);
  handle* h = waitPacket(hv, lk);
  if (!h) return 0;
  if (h->repeat) {
    const packet& r = h->in[h->repeatAt++ % h->in.size()];
    if (r.bytes.size() > len) return setLastError(codes::kErrorInsufficientBuffer), 0;
    std::memcpy(pkt, r.bytes.data(), r.bytes.size());
    if (recvLen) *recvLen = unsigned(r.bytes.size());
    if (addr) std::memcpy(addr, r.addr, kAddrSize);
    return 1;
  }
  packet p = std::move(h->in.front());
  h->in.pop_front();
  lk.unlock();
  if (p.bytes.size() > len) {
    setLastError(codes::kErrorInsufficientBuffer);
    return 0;
  }
  std::memcpy(pkt, p.bytes.data(), p.bytes.size());
  if (recvLen) *recvLen = unsigned(p.bytes.size());
  if (addr) std::memcpy(addr, p.addr, kAddrSize);
  return 1;
}

FDV_EXPORT int WinDivertSend(void* hv, const void* pkt, unsigned len, unsigned* sendLen, const void* addr) {
  state& s = st();
  peerLink* peer;
  uint32_t index;
  {
    std::lock_guard lk(s.mu);
    handle* h = sendable(hv, pkt && addr);
    if (!h) return 0;
    index = h->index;
    peer = s.peer;
    if (!sendOne(h, static_cast<const uint8_t*>(pkt), len, static_cast<const uint8_t*>(addr), peer != nullptr)) return 0;
  }
  if (peer) peer->sent(index, static_cast<const uint8_t*>(addr), static_cast<const uint8_t*>(pkt), len);
  if (sendLen) *sendLen = len;
  return 1;
}

#ifndef FDV_NO_BATCH
// WinDivert 2.2's batched receive: waits for one packet, then takes what is queued while the
// records and the buffer have room (at most WINDIVERT_BATCH_MAX), packets back to back.
FDV_EXPORT int WinDivertRecvEx(void* hv, void* pkt, unsigned len, unsigned* recvLen, uint64_t flags, void* addr,
                               unsigned* addrLen, void* overlapped) {
  if (flags != 0 || overlapped || !pkt || !addr || !addrLen || *addrLen < kAddrSize) {
    setLastError(codes::kErrorInvalidParameter);
    return 0;
  }
  const size_t most = std::min<size_t>(*addrLen / kAddrSize, codes::kBatchMax);
  state& s = st();
  std::unique_lock lk(s.mu);
  handle* h = waitPacket(hv, lk);
  if (!h) return 0;
  if (!h->repeat && h->in.front().bytes.size() > len) {
    h->in.pop_front();
    setLastError(codes::kErrorInsufficientBuffer);
    return 0;
  }
  auto* out = static_cast<uint8_t*>(pkt);
  auto* records = static_cast<uint8_t*>(addr);
  size_t n = 0, used = 0;
  if (h->repeat) {
    // The whole queue, once, from where the last receive ended.
    for (size_t k = 0; k < h->in.size() && n < most; k++, n++) {
      const packet& p = h->in[(h->repeatAt + k) % h->in.size()];
      if (used + p.bytes.size() > len) break;
      std::memcpy(out + used, p.bytes.data(), p.bytes.size());
      std::memcpy(records + n * kAddrSize, p.addr, kAddrSize);
      used += p.bytes.size();
    }
    h->repeatAt += n;
  }
  while (!h->repeat && n < most && !h->in.empty() && used + h->in.front().bytes.size() <= len) {
    packet& p = h->in.front();
    std::memcpy(out + used, p.bytes.data(), p.bytes.size());
    std::memcpy(records + n * kAddrSize, p.addr, kAddrSize);
    used += p.bytes.size();
    n++;
    h->in.pop_front();
  }
  h->batches++;
  h->batchedPackets += n;
  if (recvLen) *recvLen = unsigned(used);
  *addrLen = unsigned(n * kAddrSize);
  return 1;
}

// WinDivert 2.2's batched send: one record per packet, the packets back to back. They go in
// order; a failing one ends the call with its error, those before it sent.
FDV_EXPORT int WinDivertSendEx(void* hv, const void* pkt, unsigned len, unsigned* sendLen, uint64_t flags,
                               const void* addr, unsigned addrLen, void* overlapped) {
  const size_t count = addrLen / kAddrSize;
  state& s = st();
  peerLink* peer;
  uint32_t index;
  const auto* bytes = static_cast<const uint8_t*>(pkt);
  const auto* records = static_cast<const uint8_t*>(addr);
  size_t lens[codes::kBatchMax];
  size_t sending = 0;  // packets in lens
  uint32_t failed = 0;
  {
    std::lock_guard lk(s.mu);
    const bool args = flags == 0 && !overlapped && pkt && addr && addrLen % kAddrSize == 0 && count > 0 &&
                      count <= codes::kBatchMax;
    handle* h = sendable(hv, args);
    if (!h) return 0;
    // The packets must split exactly into one per record.
    size_t at = 0;
    for (size_t i = 0; i < count; i++) {
      size_t n = ipLength(bytes + at, len - at);
      if (n == 0) break;
      lens[sending++] = n;
      at += n;
    }
    if (sending != count || at != len) {
      setLastError(codes::kErrorInvalidParameter);
      return 0;
    }
    index = h->index;
    peer = s.peer;
    at = 0;
    for (size_t i = 0; i < count; at += lens[i], i++) {
      if (!sendOne(h, bytes + at, lens[i], records + i * kAddrSize, peer != nullptr)) {
        failed = h->failSendCode;
        sending = i;  // what the peer is still to get
        if (sendLen) *sendLen = unsigned(at);
        break;
      }
    }
  }
  size_t at = 0;
  for (size_t i = 0; i < sending; at += lens[i], i++)
    if (peer) peer->sent(index, records + i * kAddrSize, bytes + at, lens[i]);
  if (sending < count) {
    setLastError(failed);
    return 0;
  }
  if (sendLen) *sendLen = len;
  return 1;
}
#endif

namespace {
int changeState(void* hv, HandleState to) {
  state& s = st();
  peerLink* peer;
  uint32_t index;
  {
    std::lock_guard lk(s.mu);
    handle* h = live(hv);
    if (!h || h->state == HandleState::Failed || h->state == HandleState::Closed) {
      setLastError(codes::kErrorInvalidHandle);
      return 0;
    }
    if (to == HandleState::Closed || h->state == HandleState::Open) h->state = to;
    index = h->index;
    peer = s.peer;
    s.changed.notify_all();
  }
  if (peer) peer->stateChanged(index, to);
  return 1;
}
}  // namespace

FDV_EXPORT int WinDivertShutdown(void* hv, int32_t how) {
  if (how < 1 || how > 3) {
    setLastError(codes::kErrorInvalidParameter);
    return 0;
  }
  return changeState(hv, HandleState::ShutDown);
}

FDV_EXPORT int WinDivertClose(void* hv) {
  {
    state& s = st();
    std::lock_guard lk(s.mu);
    handle* self = live(hv);
    for (const auto& o : s.opens)
      if (o && o != self && o->state == HandleState::Open) {
        s.earlyCloses++;
        break;
      }
  }
  return changeState(hv, HandleState::Closed);
}

FDV_EXPORT int WinDivertHelperCalcChecksums(void* pkt, unsigned len, void* addr, uint64_t flags) {
  (void)addr;
  (void)flags;
  if (!pkt) return 0;
  orvik::fillChecksums4({static_cast<uint8_t*>(pkt), len});
  return 1;
}

// ----- control, for a test in the same process -----

// Forgets every open (their handles then fail), every rule and every sent packet.
FDV_EXPORT void fdvReset() {
  state& s = st();
  std::lock_guard lk(s.mu);
  s.generation++;
  s.opens.clear();
  s.rules.clear();
  s.refuseMain = false;
  s.sent.clear();
  s.closedSends = 0;
  s.sendsAfterClose = 0;
  s.sentCount = 0;
  s.earlyCloses = 0;
  s.changed.notify_all();
}

// Open `index`'s receives hand out its queued packets over and over while `on`, and its sends
// are only counted (fdvSentCount).
FDV_EXPORT int fdvRepeat(uint32_t index, int on) {
  state& s = st();
  std::lock_guard lk(s.mu);
  if (index >= s.opens.size() || !s.opens[index]) return 0;
  s.opens[index]->repeat = on != 0;
  s.changed.notify_all();
  return 1;
}

// While `on`, receives on open `index` wait although packets are queued; once off, the next
// batched receive takes what gathered.
FDV_EXPORT int fdvPause(uint32_t index, int on) {
  state& s = st();
  std::lock_guard lk(s.mu);
  if (index >= s.opens.size() || !s.opens[index]) return 0;
  s.opens[index]->paused = on != 0;
  s.changed.notify_all();
  return 1;
}

// Packets sent through any handle since the reset.
FDV_EXPORT uint64_t fdvSentCount() {
  state& s = st();
  std::lock_guard lk(s.mu);
  return s.sentCount;
}

// Sends on a closed handle since the reset (a send after a shutdown alone fails harmlessly).
FDV_EXPORT uint32_t fdvSendsAfterClose() {
  state& s = st();
  std::lock_guard lk(s.mu);
  return s.sendsAfterClose;
}

// Makes the `nth` packet (from 0) that open `index` is asked to send from now on fail with
// `code`, whether it comes alone or in a batch; the ones before and after it go.
FDV_EXPORT int fdvFailSendAt(uint32_t index, uint64_t nth, uint32_t code) {
  state& s = st();
  std::lock_guard lk(s.mu);
  if (index >= s.opens.size() || !s.opens[index]) return 0;
  s.opens[index]->failSendAt = s.opens[index]->sendsMade + nth;
  s.opens[index]->failSendCode = code;
  return 1;
}

// Batched receives on open `index` that returned packets, and the packets they returned.
FDV_EXPORT int fdvBatches(uint32_t index, uint64_t* batches, uint64_t* packets) {
  state& s = st();
  std::lock_guard lk(s.mu);
  if (index >= s.opens.size() || !s.opens[index]) return 0;
  *batches = s.opens[index]->batches;
  *packets = s.opens[index]->batchedPackets;
  return 1;
}

// Sends on a handle after its shutdown or close since the reset: on Windows such a handle value
// may already name another object.
FDV_EXPORT uint32_t fdvClosedSends() {
  state& s = st();
  std::lock_guard lk(s.mu);
  return s.closedSends;
}

// Closes since the reset that came while another handle was still open: a user that shuts every
// handle down before it closes any (WinDivert's documented order) leaves it at 0.
FDV_EXPORT uint32_t fdvEarlyCloses() {
  state& s = st();
  std::lock_guard lk(s.mu);
  return s.earlyCloses;
}

// Makes every receive on open `index` fail at once with `code` (0 ends it); the handle stays open.
FDV_EXPORT int fdvFailRecv(uint32_t index, uint32_t code) {
  state& s = st();
  std::lock_guard lk(s.mu);
  if (index >= s.opens.size() || !s.opens[index]) return 0;
  s.opens[index]->recvError = code;
  s.changed.notify_all();  // a receive blocked now fails at its next look
  return 1;
}

// Receives asked for on open `index` since it was opened, failed ones included.
FDV_EXPORT uint64_t fdvRecvCalls(uint32_t index) {
  state& s = st();
  std::lock_guard lk(s.mu);
  return index < s.opens.size() && s.opens[index] ? s.opens[index]->recvCalls : 0;
}

// Fails every later open whose filter contains `contains` (all, when empty) with `code`.
FDV_EXPORT void fdvFailOpen(const char* contains, uint32_t code) {
  state& s = st();
  std::lock_guard lk(s.mu);
  s.rules.push_back({contains ? contains : "", code});
}

// Refuses the filters that compare address ranges, as a WinDivert with a narrower grammar would.
FDV_EXPORT void fdvRefuseMainFilter(int on) {
  state& s = st();
  std::lock_guard lk(s.mu);
  s.refuseMain = on != 0;
}

FDV_EXPORT uint32_t fdvOpenCount() {
  state& s = st();
  std::lock_guard lk(s.mu);
  return uint32_t(s.opens.size());
}

// Copies the filter of open `index` (NUL-terminated, cut to `cap`); returns its full length,
// or -1 when there is no such open.
FDV_EXPORT int fdvOpenFilter(uint32_t index, char* buf, uint32_t cap) {
  state& s = st();
  std::lock_guard lk(s.mu);
  if (index >= s.opens.size()) return -1;
  const std::string& f = s.opens[index]->filter;
  if (cap > 0) {
    size_t n = f.size() < cap - 1 ? f.size() : cap - 1;
    std::memcpy(buf, f.data(), n);
    buf[n] = '\0';
  }
  return int(f.size());
}

// HandleState of open `index`, or -1.
FDV_EXPORT int fdvOpenState(uint32_t index) {
  state& s = st();
  std::lock_guard lk(s.mu);
  return index < s.opens.size() ? int(s.opens[index]->state) : -1;
}

// Receives blocked on open `index` right now.
FDV_EXPORT int fdvWaiting(uint32_t index) {
  state& s = st();
  std::lock_guard lk(s.mu);
  return index < s.opens.size() ? s.opens[index]->waiting : -1;
}

// Queues a packet (with its 80-byte address record) for the receives of open `index`; 0 on
// success, -1 when that handle is not open.
FDV_EXPORT int fdvPush(uint32_t index, const uint8_t* pkt, uint32_t len, const uint8_t* addr) {
  state& s = st();
  {
    std::lock_guard lk(s.mu);
    if (index >= s.opens.size() || s.opens[index]->state != HandleState::Open) return -1;
  }
  queuePacket(index, addr, pkt, len);
  return 0;
}

// Takes the oldest packet sent through any handle, waiting up to `timeoutMs` (real time) for
// one: its length (the bytes cut to `cap`), or -1 when none came.
FDV_EXPORT int fdvTakeSent(uint32_t timeoutMs, uint32_t* index, uint8_t* buf, uint32_t cap, uint8_t* addr) {
  state& s = st();
  std::unique_lock lk(s.mu);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (s.sent.empty()) {
    if (s.changed.wait_until(lk, deadline) == std::cv_status::timeout && s.sent.empty()) return -1;
  }
  sentPacket sp = std::move(s.sent.front());
  s.sent.pop_front();
  if (index) *index = sp.open;
  if (addr) std::memcpy(addr, sp.p.addr, kAddrSize);
  size_t n = sp.p.bytes.size() < cap ? sp.p.bytes.size() : cap;
  if (n) std::memcpy(buf, sp.p.bytes.data(), n);
  return int(sp.p.bytes.size());
}
