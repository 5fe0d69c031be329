// AcceptEx and GetAcceptExSockaddrs for Boost.Asio, without importing mswsock.dll.
//
// mswsock.dll is not one of the system's KnownDLLs, so a program that imports it loads whatever
// mswsock.dll lies beside it first (the installer runs from the Downloads folder, elevated).
// Both functions are the Winsock provider's extension functions, which ws2_32 (a KnownDLL)
// hands out through WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER); these definitions take the
// place of the import library's and call the provider's.
#include <winsock2.h>
#include <mswsock.h>

#include <mutex>

namespace {

struct Extensions {
  LPFN_ACCEPTEX acceptEx = nullptr;
  LPFN_GETACCEPTEXSOCKADDRS getAcceptExSockaddrs = nullptr;
};

template <class Fn>
Fn lookup(SOCKET s, GUID id) {
  Fn fn = nullptr;
  DWORD got = 0;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &got, nullptr, nullptr) != 0) {
    return nullptr;
  }
  return fn;
}

// Looked up once, on a socket of its own (GetAcceptExSockaddrs has none to ask with); Asio has
// started Winsock before any accept.
const Extensions& extensions() {
  static Extensions ext;
  static std::once_flag once;
  std::call_once(once, [] {
    for (int family : {AF_INET, AF_INET6}) {
      SOCKET s = socket(family, SOCK_STREAM, IPPROTO_TCP);
      if (s == INVALID_SOCKET) continue;
      ext.acceptEx = lookup<LPFN_ACCEPTEX>(s, WSAID_ACCEPTEX);
      ext.getAcceptExSockaddrs = lookup<LPFN_GETACCEPTEXSOCKADDRS>(s, WSAID_GETACCEPTEXSOCKADDRS);
      closesocket(s);
      if (ext.acceptEx && ext.getAcceptExSockaddrs) break;
    }
  });
  return ext;
}

}  // namespace

extern "C" BOOL WINAPI AcceptEx(SOCKET listenSocket, SOCKET acceptSocket, PVOID buffer, DWORD receiveLength,
                                DWORD localLength, DWORD remoteLength, LPDWORD received, LPOVERLAPPED overlapped) {
  LPFN_ACCEPTEX fn = extensions().acceptEx;
  if (!fn) {
    WSASetLastError(WSAEOPNOTSUPP);
    return FALSE;
  }
  return fn(listenSocket, acceptSocket, buffer, receiveLength, localLength, remoteLength, received, overlapped);
}

extern "C" VOID WINAPI GetAcceptExSockaddrs(PVOID buffer, DWORD receiveLength, DWORD localLength, DWORD remoteLength,
                                            sockaddr** local, LPINT localSize, sockaddr** remote, LPINT remoteSize) {
  LPFN_GETACCEPTEXSOCKADDRS fn = extensions().getAcceptExSockaddrs;
  if (!fn) {
    // Asio reads the addresses only after a completed AcceptEx, which needs the same provider.
    *local = *remote = nullptr;
    *localSize = *remoteSize = 0;
    return;
  }
  fn(buffer, receiveLength, localLength, remoteLength, local, localSize, remote, remoteSize);
}
