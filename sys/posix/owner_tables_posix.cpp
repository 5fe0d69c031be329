// The Windows owner tables rebuilt from /proc/net/{tcp,udp,tcp6,udp6}, with each socket's
// owning process found through the socket inodes under /proc/<pid>/fd. One port's rows come from
// netlink sock_diag instead (the sockets of that local port, with their inodes), their
// processes from socketOwners (sys/posix/socket_owners.h).
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "sys/owner_tables.h"
#include "sys/posix/socket_owners.h"

namespace orvik::sys {

namespace {

struct procRow {
  uint8_t local[16];
  uint16_t localPort;
  uint8_t remote[16];
  uint16_t remotePort;
  uint32_t state;  // Windows MIB_TCP_STATE
  uint32_t pid;
};

// Linux's TCP state numbers (include/net/tcp_states.h) to MIB_TCP_STATE.
uint32_t mibState(unsigned linux) {
  switch (linux) {
    case 1: return 5;    // ESTABLISHED
    case 2: return 3;    // SYN_SENT
    case 3: return 4;    // SYN_RECV
    case 4: return 6;    // FIN_WAIT1
    case 5: return 7;    // FIN_WAIT2
    case 6: return 11;   // TIME_WAIT
    case 7: return 1;    // CLOSE
    case 8: return 8;    // CLOSE_WAIT
    case 9: return 10;   // LAST_ACK
    case 10: return 2;   // LISTEN
    case 11: return 9;   // CLOSING
    default: return 12;  // DELETE_TCB
  }
}

// socket inode → process identifier, from every /proc/<pid>/fd link "socket:[inode]".
std::unordered_map<unsigned long, uint32_t> allSocketOwners() {
  std::unordered_map<unsigned long, uint32_t> owners;
  DIR* proc = opendir("/proc");
  if (!proc) return owners;
  while (dirent* e = readdir(proc)) {
    char* end;
    unsigned long pid = strtoul(e->d_name, &end, 10);
    if (*end != '\0' || pid == 0) continue;
    std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (!fds) continue;
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char link[64];
      std::string path = fdDir + "/" + f->d_name;
      ssize_t n = readlink(path.c_str(), link, sizeof(link) - 1);
      if (n <= 0) continue;
      link[n] = '\0';
      unsigned long inode;
      if (sscanf(link, "socket:[%lu]", &inode) == 1) owners.emplace(inode, uint32_t(pid));
    }
    closedir(fds);
  }
  closedir(proc);
  return owners;
}

// "0100007F:0035" (IPv4) or 32 hex digits (IPv6): each 32-bit group is printed as the host
// reads the address bytes, so storing it back in host order restores network order.
bool parseEndpoint(const char* s, bool v6, uint8_t addr[16], uint16_t& port) {
  memset(addr, 0, 16);
  int groups = v6 ? 4 : 1;
  for (int g = 0; g < groups; g++) {
    char hex[9] = {};
    memcpy(hex, s + g * 8, 8);
    char* end;
    uint32_t v = uint32_t(strtoul(hex, &end, 16));
    if (end != hex + 8) return false;
    memcpy(addr + g * 4, &v, 4);
  }
  const char* colon = s + groups * 8;
  if (*colon != ':') return false;
  port = uint16_t(strtoul(colon + 1, nullptr, 16));
  return true;
}

std::vector<procRow> readProcNet(const char* file, bool v6) {
  std::vector<procRow> rows;
  FILE* f = fopen(file, "r");
  if (!f) return rows;
  auto owners = allSocketOwners();
  char line[512];
  bool header = true;
  while (fgets(line, sizeof(line), f)) {
    if (header) {
      header = false;
      continue;
    }
    char local[64], remote[64];
    unsigned state;
    unsigned long inode;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (sscanf(line, " %*s %63s %63s %x %*s %*s %*s %*s %*s %lu", local, remote, &state, &inode) != 4) continue;
    procRow r{};
    if (!parseEndpoint(local, v6, r.local, r.localPort) || !parseEndpoint(remote, v6, r.remote, r.remotePort))
      continue;
    r.state = mibState(state);
    auto it = owners.find(inode);
    r.pid = it == owners.end() ? 0 : it->second;
    rows.push_back(r);
  }
  fclose(f);
  return rows;
}

void putPort(uint8_t* p, uint16_t port) {
  storeBE16(p, port);
  p[2] = p[3] = 0;
}

uint32_t writeTable(bool tcp, bool v6, const std::vector<procRow>& rows, void* buf, uint32_t* size);

uint32_t buildTable(bool tcp, void* buf, uint32_t* size, uint32_t af, uint32_t tableClass) {
  if (!size || (af != kAfInet && af != kAfInet6)) return kErrorInvalidParameter;
  if (tcp ? tableClass != kTcpTableOwnerPidAll : tableClass != kUdpTableOwnerPid) return kErrorInvalidParameter;
  bool v6 = af == kAfInet6;
  const char* file = tcp ? (v6 ? "/proc/net/tcp6" : "/proc/net/tcp") : (v6 ? "/proc/net/udp6" : "/proc/net/udp");
  return writeTable(tcp, v6, readProcNet(file, v6), buf, size);
}

// The rows in Windows' layout.
uint32_t writeTable(bool tcp, bool v6, const std::vector<procRow>& rows, void* buf, uint32_t* size) {
  size_t rowSize = tcp ? (v6 ? 56 : 24) : (v6 ? 28 : 12);
  size_t need = 4 + rows.size() * rowSize;
  if (!buf || *size < need) {
    *size = uint32_t(need);
    return kErrorInsufficientBuffer;
  }
  auto* out = static_cast<uint8_t*>(buf);
  memset(out, 0, need);
  storeLE32(out, uint32_t(rows.size()));
  uint8_t* p = out + 4;
  for (const procRow& r : rows) {
    if (tcp && !v6) {
      storeLE32(p, r.state);
      memcpy(p + 4, r.local, 4);
      putPort(p + 8, r.localPort);
      memcpy(p + 12, r.remote, 4);
      putPort(p + 16, r.remotePort);
      storeLE32(p + 20, r.pid);
    } else if (!tcp && !v6) {
      memcpy(p, r.local, 4);
      putPort(p + 4, r.localPort);
      storeLE32(p + 8, r.pid);
    } else if (tcp) {
      memcpy(p, r.local, 16);
      putPort(p + 20, r.localPort);
      memcpy(p + 24, r.remote, 16);
      putPort(p + 44, r.remotePort);
      storeLE32(p + 48, r.state);
      storeLE32(p + 52, r.pid);
    } else {
      memcpy(p, r.local, 16);
      putPort(p + 20, r.localPort);
      storeLE32(p + 24, r.pid);
    }
    p += rowSize;
  }
  *size = uint32_t(need);
  return 0;
}

// ---- one port through sock_diag ----

// Guards socketsOwned: which process holds a socket, remembered across lookups.
std::mutex ownersMu;
socketOwners& socketsOwned() {
  static socketOwners owners(procfsView());
  return owners;
}

struct diagSocket {
  uint32_t inode;
  procRow row;
};

// One dump of the sockets of (protocol, family) on local port `port` through `fd`; false when
// it did not end cleanly.
bool diagQuery(int fd, bool tcp, bool v6, uint16_t port, std::vector<diagSocket>& found) {
  found.clear();
  // A dump of every socket of the family and protocol, filtered in the kernel by bytecode:
  // port >= P, then port <= P. A failed comparison jumps past the end: not listed.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
    nlattr attr;
    inet_diag_bc_op ops[4];
  } msg{};
  static_assert(sizeof(msg) == sizeof(nlmsghdr) + sizeof(inet_diag_req_v2) + sizeof(nlattr) + 4 * sizeof(inet_diag_bc_op));
  msg.ops[0] = {INET_DIAG_BC_S_GE, 8, 20};
  msg.ops[1] = {0, 0, port};
  msg.ops[2] = {INET_DIAG_BC_S_LE, 8, 12};
  msg.ops[3] = {0, 0, port};
  msg.attr.nla_type = INET_DIAG_REQ_BYTECODE;
  msg.attr.nla_len = uint16_t(sizeof(nlattr) + sizeof(msg.ops));
  msg.req.sdiag_family = v6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
  msg.req.idiag_states = ~0u;
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != ssize_t(sizeof msg))
    return false;
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    int left = int(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return false;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      diagSocket d{m->idiag_inode, {}};
      std::memcpy(d.row.local, m->id.idiag_src, v6 ? 16 : 4);
      std::memcpy(d.row.remote, m->id.idiag_dst, v6 ? 16 : 4);
      d.row.localPort = ntohs(m->id.idiag_sport);
      d.row.remotePort = ntohs(m->id.idiag_dport);
      d.row.state = mibState(m->idiag_state);
      if (d.row.localPort == port) found.push_back(d);
    }
  }
}

// The one socket that sent `flow` from local port `port`, looked up by its addresses (no walk
// of the table): 1 when found, 0 when the system knows no such socket, -1 when the query failed.
int diagExact(int fd, bool tcp, bool v6, uint16_t port, const socketFlow& flow, std::vector<diagSocket>& found) {
  found.clear();
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  const size_t alen = v6 ? 16 : 4;
  inet_diag_sockid& id = msg.req.id;
  // TCP takes the socket's own view (source = local). The UDP lookup asks which socket a
  // datagram from source to destination reaches, so its source is the remote end.
  std::memcpy(tcp ? id.idiag_src : id.idiag_dst, flow.local, alen);
  std::memcpy(tcp ? id.idiag_dst : id.idiag_src, flow.remote, alen);
  (tcp ? id.idiag_sport : id.idiag_dport) = htons(port);
  (tcp ? id.idiag_dport : id.idiag_sport) = htons(flow.remotePort);
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  msg.req.sdiag_family = v6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
  msg.req.idiag_states = ~0u;
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != ssize_t(sizeof msg))
    return -1;
  // One message: the socket, or an error (ENOENT: none).
  alignas(nlmsghdr) char buf[4096];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return -1;
  int left = int(n);
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  if (!NLMSG_OK(h, left)) return -1;
  if (h->nlmsg_type == NLMSG_ERROR) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -1;
    const int err = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
    return err == -ENOENT ? 0 : -1;
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return -1;
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  diagSocket d{m->idiag_inode, {}};
  std::memcpy(d.row.local, m->id.idiag_src, alen);
  std::memcpy(d.row.remote, m->id.idiag_dst, alen);
  d.row.localPort = ntohs(m->id.idiag_sport);
  d.row.remotePort = ntohs(m->id.idiag_dport);
  d.row.state = mibState(m->idiag_state);
  if (d.row.localPort != port) return 0;  // not the port asked about: let the dump answer
  found.push_back(d);
  return 1;
}

// The sock_diag socket, kept between lookups: making one costs as much as a query. Guarded by
// diagMu; dropped after a query that failed, and the query tried once more on a new one.
std::mutex diagMu;
int diagFd = -1;

// The sockets of (protocol, family) on local port `port`, or with `flow` only the one that sent
// it where the system finds it by its addresses; false when sock_diag cannot answer.
bool diagRows(bool tcp, bool v6, uint16_t port, const socketFlow* flow, std::vector<procRow>& out) {
  out.clear();
  std::vector<diagSocket> found;
  {
    std::lock_guard lk(diagMu);
    bool ok = false;
    for (int attempt = 0; attempt < 2 && !ok; attempt++) {
      if (diagFd < 0) diagFd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
      if (diagFd < 0) return false;
      // A walk of the whole table for the port costs 20 times the one lookup; it answers what
      // the lookup could not (a socket bound to one device, say, or a kernel without it).
      const int exact = flow ? diagExact(diagFd, tcp, v6, port, *flow, found) : 0;
      if (exact < 0) {
        ::close(diagFd);
        diagFd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (diagFd < 0) return false;
      }
      ok = exact == 1 || diagQuery(diagFd, tcp, v6, port, found);
      if (!ok) {
        ::close(diagFd);
        diagFd = -1;
      }
    }
    if (!ok) return false;
  }
  std::lock_guard lk(ownersMu);
  for (diagSocket& d : found) {
    d.row.pid = socketsOwned().find(d.inode);
    out.push_back(d.row);
  }
  return true;
}

// sock_diag answers for (protocol, family), until it once could not (no diag module).
std::atomic<bool> diagBroken[2][2] = {};

}  // namespace

uint32_t portOwnerTable(bool tcp, uint16_t port, void* buf, uint32_t* size, uint32_t af, bool* whole,
                        const socketFlow* flow) {
  if (!size || (af != kAfInet && af != kAfInet6)) return kErrorInvalidParameter;
  const bool v6 = af == kAfInet6;
  std::vector<procRow> rows;
  if (!diagBroken[tcp][v6].load() && diagRows(tcp, v6, port, flow, rows)) {
    *whole = false;
    return writeTable(tcp, v6, rows, buf, size);
  }
  diagBroken[tcp][v6].store(true);
  *whole = true;
  return buildTable(tcp, buf, size, af, tcp ? kTcpTableOwnerPidAll : kUdpTableOwnerPid);
}

bool processName(uint32_t pid, std::string& name) {
  char link[4096];
  std::string dir = "/proc/" + std::to_string(pid);
  ssize_t n = readlink((dir + "/exe").c_str(), link, sizeof(link) - 1);
  if (n > 0) {
    std::string_view path(link, size_t(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    auto slash = path.rfind('/');
    name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    return !name.empty();
  }
  FILE* f = fopen((dir + "/comm").c_str(), "r");
  if (!f) return false;
  char comm[64] = {};
  bool ok = fgets(comm, sizeof comm, f) != nullptr;
  fclose(f);
  name = comm;
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return ok && !name.empty();
}

uint32_t extendedTcpTable(void* buf, uint32_t* size, bool, uint32_t af, uint32_t tableClass) {
  return buildTable(true, buf, size, af, tableClass);
}

uint32_t extendedUdpTable(void* buf, uint32_t* size, bool, uint32_t af, uint32_t tableClass) {
  return buildTable(false, buf, size, af, tableClass);
}

}  // namespace orvik::sys
