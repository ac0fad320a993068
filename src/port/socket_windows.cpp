#include "port/socket.hpp"

#include <winsock2.h>

namespace hm::port {

// Windows has no MSG_DONTWAIT, and Asio leaves its sockets blocking: a poll that
// does not wait first, then a peek that then cannot block.
std::optional<bool> peer_hung_up(NativeSocket socket) {
  const SOCKET s = static_cast<SOCKET>(socket);
  WSAPOLLFD p{s, POLLRDNORM, 0};
  const int ready = ::WSAPoll(&p, 1, 0);
  if (ready < 0) return true;
  if (ready == 0) return std::nullopt;
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) return true;
  char byte;
  const int n = ::recv(s, &byte, 1, MSG_PEEK);
  if (n == 0) return true;
  if (n > 0) return false;
  const int error = ::WSAGetLastError();
  if (error == WSAEWOULDBLOCK || error == WSAEINTR) return std::nullopt;
  return true;
}

}  // namespace hm::port
