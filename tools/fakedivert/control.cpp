#include "tools/fakedivert/control.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <boost/asio.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "base/format.h"
#include "base/utf.h"

namespace orvik::fakedivert {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string libraryDir() {
#ifdef _WIN32
  // Wine maps the Linux root to drive Z:.
  return std::string("Z:") + ORVIK_FAKEDIVERT_DIR;
#else
  return ORVIK_FAKEDIVERT_DIR;
#endif
}

std::string singleLibraryDir() {
#ifdef _WIN32
  return std::string("Z:") + ORVIK_FAKEDIVERT_SINGLE_DIR;
#else
  return ORVIK_FAKEDIVERT_SINGLE_DIR;
#endif
}

// ----- in the same process -----

struct Control::fns {
  void (*reset)();
  void (*failOpen)(const char*, uint32_t);
  void (*refuseMain)(int);
  uint32_t (*openCount)();
  int (*openFilter)(uint32_t, char*, uint32_t);
  int (*openState)(uint32_t);
  int (*waiting)(uint32_t);
  int (*push)(uint32_t, const uint8_t*, uint32_t, const uint8_t*);
  int (*takeSent)(uint32_t, uint32_t*, uint8_t*, uint32_t, uint8_t*);
  uint32_t (*closedSends)();
  uint32_t (*earlyCloses)();
  int (*failRecv)(uint32_t, uint32_t);
  uint64_t (*recvCalls)(uint32_t);
  uint32_t (*sendsAfterClose)();
  int (*failSendAt)(uint32_t, uint64_t, uint32_t);
  int (*batches)(uint32_t, uint64_t*, uint64_t*);
  int (*repeat)(uint32_t, int);
  uint64_t (*sentCount)();
  int (*pause)(uint32_t, int);
};

namespace {

template <class F>
bool bind(void* lib, const char* name, F& out) {
#ifdef _WIN32
  out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name)));
#else
  out = reinterpret_cast<F>(dlsym(lib, name));
#endif
  return out != nullptr;
}

}  // namespace

Result<Control> Control::load(const std::string& dir) {
#ifdef _WIN32
  // The same full path as loadDivert's, so that both find the one loaded module.
  void* lib = LoadLibraryExW(toWide(dir + "\\WinDivert.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
#else
  void* lib = dlopen((dir + "/WinDivert.so").c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
  if (!lib) return fail(format("fakedivert not loadable from %s", dir));
  auto f = std::make_shared<fns>();
  bool ok = bind(lib, "fdvReset", f->reset) && bind(lib, "fdvFailOpen", f->failOpen) &&
            bind(lib, "fdvRefuseMainFilter", f->refuseMain) && bind(lib, "fdvOpenCount", f->openCount) &&
            bind(lib, "fdvOpenFilter", f->openFilter) && bind(lib, "fdvOpenState", f->openState) &&
            bind(lib, "fdvWaiting", f->waiting) && bind(lib, "fdvPush", f->push) &&
            bind(lib, "fdvTakeSent", f->takeSent) && bind(lib, "fdvClosedSends", f->closedSends) &&
            bind(lib, "fdvEarlyCloses", f->earlyCloses) && bind(lib, "fdvFailRecv", f->failRecv) &&
            bind(lib, "fdvRecvCalls", f->recvCalls) && bind(lib, "fdvSendsAfterClose", f->sendsAfterClose) &&
            bind(lib, "fdvFailSendAt", f->failSendAt) && bind(lib, "fdvBatches", f->batches) &&
            bind(lib, "fdvRepeat", f->repeat) && bind(lib, "fdvSentCount", f->sentCount) &&
            bind(lib, "fdvPause", f->pause);
  if (!ok) return fail("the library in " + dir + " is not fakedivert");
  Control c;
  c.f_ = std::move(f);
  return c;
}

void Control::reset() { f_->reset(); }
void Control::failOpen(const std::string& contains, uint32_t code) { f_->failOpen(contains.c_str(), code); }
void Control::refuseMainFilter(bool on) { f_->refuseMain(on ? 1 : 0); }

std::vector<std::string> Control::filters() {
  std::vector<std::string> out;
  uint32_t n = f_->openCount();
  for (uint32_t i = 0; i < n; i++) {
    int len = f_->openFilter(i, nullptr, 0);
    if (len < 0) break;
    std::string s(size_t(len) + 1, '\0');
    f_->openFilter(i, s.data(), uint32_t(s.size()));
    s.resize(size_t(len));
    out.push_back(std::move(s));
  }
  return out;
}

HandleState Control::state(uint32_t open) { return HandleState(f_->openState(open)); }
uint32_t Control::closedSends() { return f_->closedSends(); }
uint32_t Control::earlyCloses() { return f_->earlyCloses(); }
uint32_t Control::sendsAfterClose() { return f_->sendsAfterClose(); }
bool Control::failSendAt(uint32_t open, uint64_t nth, uint32_t code) { return f_->failSendAt(open, nth, code) != 0; }
bool Control::repeat(uint32_t open, bool on) { return f_->repeat(open, on ? 1 : 0) != 0; }
uint64_t Control::sentCount() { return f_->sentCount(); }
bool Control::pause(uint32_t open, bool on) { return f_->pause(open, on ? 1 : 0) != 0; }
std::pair<uint64_t, uint64_t> Control::batches(uint32_t open) {
  uint64_t b = 0, p = 0;
  f_->batches(open, &b, &p);
  return {b, p};
}
bool Control::failRecv(uint32_t open, uint32_t code) { return f_->failRecv(open, code) != 0; }
uint64_t Control::recvCalls(uint32_t open) { return f_->recvCalls(open); }

bool Control::waitReceivers(uint32_t open, int n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (f_->waiting(open) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool Control::push(uint32_t open, std::span<const uint8_t> pkt, const sys::divAddr& addr) {
  return f_->push(open, pkt.data(), uint32_t(pkt.size()), reinterpret_cast<const uint8_t*>(&addr)) == 0;
}

std::optional<SentPacket> Control::takeSent(std::chrono::milliseconds timeout) {
  SentPacket sp;
  sp.bytes.resize(sys::kDivMtuMax);
  int n = f_->takeSent(uint32_t(timeout.count()), &sp.open, sp.bytes.data(), uint32_t(sp.bytes.size()),
                       reinterpret_cast<uint8_t*>(&sp.addr));
  if (n < 0) return std::nullopt;
  sp.bytes.resize(size_t(n));
  return sp;
}

// ----- over loopback TCP -----

struct Peer::impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::socket sock{io};
  std::thread reader;
  bool ok = false;

  std::mutex writeMu;  // guards writes on sock

  std::mutex mu;  // guards every field below
  std::condition_variable changed;
  bool connected = false;
  bool closing = false;
  std::vector<std::pair<std::string, uint32_t>> rules;
  bool refuseMain = false;
  std::vector<std::string> filters;
  std::vector<HandleState> states;
  std::deque<SentPacket> sent;

  bool write(Frame type, const std::vector<uint8_t>& pl) {
    std::vector<uint8_t> f;
    appendLE32(f, uint32_t(pl.size() + 1));
    f.push_back(uint8_t(type));
    f.insert(f.end(), pl.begin(), pl.end());
    std::lock_guard lk(writeMu);
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(f), ec);
    return !ec;
  }

  uint32_t decide(const std::string& filter) {
    // Caller holds mu.
    for (auto& [contains, code] : rules)
      if (contains.empty() || filter.find(contains) != std::string::npos) return code;
    if (refuseMain && filter.find("ip.DstAddr <") != std::string::npos) return kErrorInvalidParameter;
    return 0;
  }

  void serve() {
    boost::system::error_code ec;
    acceptor.accept(sock, ec);
    if (ec) return;
    {
      std::lock_guard lk(mu);
      if (closing) return;
      connected = true;
    }
    for (;;) {
      uint8_t hdr[5];
      asio::read(sock, asio::buffer(hdr), ec);
      if (ec) break;
      uint32_t len = loadLE32(hdr);
      if (len < 1 || len > (1u << 20)) break;
      std::vector<uint8_t> pl(len - 1);
      if (!pl.empty()) asio::read(sock, asio::buffer(pl), ec);
      if (ec) break;
      Frame type = Frame(hdr[4]);
      if (type == Frame::Open && pl.size() >= 4) {
        uint32_t index = loadLE32(pl.data());
        std::string filter(pl.begin() + 4, pl.end());
        uint32_t code;
        {
          std::lock_guard lk(mu);
          code = decide(filter);
          if (filters.size() <= index) filters.resize(index + 1), states.resize(index + 1, HandleState::Failed);
          filters[index] = filter;
          states[index] = code == 0 ? HandleState::Open : HandleState::Failed;
          changed.notify_all();
        }
        std::vector<uint8_t> reply;
        appendLE32(reply, index);
        appendLE32(reply, code);
        write(Frame::Opened, reply);
      } else if (type == Frame::Sent && pl.size() >= 4 + kAddrSize) {
        SentPacket sp;
        sp.open = loadLE32(pl.data());
        std::memcpy(&sp.addr, pl.data() + 4, kAddrSize);
        sp.bytes.assign(pl.begin() + 4 + kAddrSize, pl.end());
        std::lock_guard lk(mu);
        sent.push_back(std::move(sp));
        changed.notify_all();
      } else if (type == Frame::Closed && pl.size() >= 8) {
        uint32_t index = loadLE32(pl.data());
        std::lock_guard lk(mu);
        if (index < states.size()) states[index] = HandleState(loadLE32(pl.data() + 4));
        changed.notify_all();
      }
    }
  }
};

Peer::Peer() : p_(std::make_unique<impl>()) {
  boost::system::error_code ec;
  p_->acceptor.open(tcp::v4(), ec);
  if (!ec) p_->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) p_->acceptor.listen(1, ec);
  p_->ok = !ec;
  if (p_->ok) p_->reader = std::thread([p = p_.get()] { p->serve(); });
}

Peer::~Peer() {
  boost::system::error_code ec;
  bool connected;
  {
    std::lock_guard lk(p_->mu);
    p_->closing = true;
    connected = p_->connected;
  }
  if (p_->ok && !connected) {
    // A blocked accept does not wake when its socket closes; a connection of our own ends it.
    tcp::socket poke(p_->io);
    poke.connect(p_->acceptor.local_endpoint(ec), ec);
    poke.close(ec);
  }
  p_->sock.shutdown(tcp::socket::shutdown_both, ec);
  if (p_->reader.joinable()) p_->reader.join();
  p_->sock.close(ec);
  p_->acceptor.close(ec);
}

bool Peer::listening() const { return p_->ok; }

std::string Peer::address() const {
  boost::system::error_code ec;
  auto ep = p_->acceptor.local_endpoint(ec);
  return format("127.0.0.1:%d", ep.port());
}

void Peer::failOpen(const std::string& contains, uint32_t code) {
  std::lock_guard lk(p_->mu);
  p_->rules.emplace_back(contains, code);
}

void Peer::refuseMainFilter(bool on) {
  std::lock_guard lk(p_->mu);
  p_->refuseMain = on;
}

std::vector<std::string> Peer::waitOpens(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(p_->mu);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (p_->filters.size() < n && std::chrono::steady_clock::now() < deadline)
    p_->changed.wait_until(lk, deadline);
  return p_->filters;
}

HandleState Peer::state(uint32_t open) {
  std::lock_guard lk(p_->mu);
  return open < p_->states.size() ? p_->states[open] : HandleState::Failed;
}

bool Peer::push(uint32_t open, std::span<const uint8_t> pkt, const sys::divAddr& addr) {
  {
    std::lock_guard lk(p_->mu);
    if (open >= p_->states.size() || p_->states[open] != HandleState::Open) return false;
  }
  std::vector<uint8_t> pl;
  appendLE32(pl, open);
  auto* a = reinterpret_cast<const uint8_t*>(&addr);
  pl.insert(pl.end(), a, a + kAddrSize);
  pl.insert(pl.end(), pkt.begin(), pkt.end());
  return p_->write(Frame::Push, pl);
}

std::optional<SentPacket> Peer::takeSent(std::chrono::milliseconds timeout) {
  std::unique_lock lk(p_->mu);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (p_->sent.empty()) {
    if (p_->changed.wait_until(lk, deadline) == std::cv_status::timeout && p_->sent.empty()) return std::nullopt;
  }
  SentPacket sp = std::move(p_->sent.front());
  p_->sent.pop_front();
  return sp;
}

}  // namespace orvik::fakedivert
