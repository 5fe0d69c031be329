/* A stand-in for a game under Wine: holds a UDP socket on a free port (printed on standard
   output) until it is ended, so that the client's owner lookup finds this program behind it. */
#include <winsock2.h>
#include <stdio.h>

int main(void) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  int n = sizeof a;
  if (s == INVALID_SOCKET || bind(s, (struct sockaddr*)&a, sizeof a) != 0 || getsockname(s, (struct sockaddr*)&a, &n) != 0)
    return 1;
  printf("%d\n", ntohs(a.sin_port));
  fflush(stdout);
  Sleep(INFINITE);
  return 0;
}
