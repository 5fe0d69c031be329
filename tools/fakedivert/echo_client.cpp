// fakedivert_echo: a separate client process for the loopback channel's test. It loads the
// library through the client's own binding, opens one handle with the filter it is given and
// sends every packet it receives back through that handle, until the handle fails.
#include <cstdio>
#include <vector>

#include "sys/divert.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fakedivert_echo <library folder> <filter>\n");
    return 2;
  }
  if (auto r = orvik::sys::loadDivert(argv[1]); !r) {
    std::fprintf(stderr, "%s\n", r.error().what());
    return 1;
  }
  auto h = orvik::sys::divOpen(argv[2], 0, 0, 0);
  if (!h) {
    std::fprintf(stderr, "%s\n", h.error().what());
    return 1;
  }
  std::vector<uint8_t> buf(65535);
  orvik::sys::divAddr addr;
  for (;;) {
    auto n = h->recv(buf, addr);
    if (!n) break;
    (void)h->send(std::span<const uint8_t>(buf.data(), *n), addr);
  }
  h->close();
  return 0;
}
