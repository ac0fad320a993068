/*
 * Makes the loopback listening socket in steps, socket, option, bind, then reads back its port; a
 * failed step closes the descriptor before throwing.
 */
#include "port/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

namespace hm::port {

BoundSocket bind_loopback(long long port) {
  // Checked before the cast to uint16_t below, which would turn 65536 into 0 and so bind a port
  // the system picks.
  if (port < 0 || port > 65535) {
    throw std::out_of_range("port " + std::to_string(port) + " is outside 0-65535");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "setsockopt(SO_REUSEADDR)");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "bind 127.0.0.1:" + std::to_string(port));
  }
  // For port 0 only the system knows the number it chose, so the bound address is read back into
  // addr.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

void close_socket(NativeSocket socket) { ::close(socket); }

}  // namespace hm::port
