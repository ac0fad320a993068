/*
 * Tells whether a peer has closed by peeking at one byte without waiting.
 */
#include "port/socket.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace hm::port {

std::optional<bool> peer_hung_up(NativeSocket socket) {
  char byte;
  // MSG_PEEK leaves the byte queued for the real reader.
  const ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n > 0) return false;
  // Nothing has arrived or a signal cut in: no verdict yet.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
  return true;
}

}  // namespace hm::port
