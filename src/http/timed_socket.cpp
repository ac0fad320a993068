/*
 * Peeks at, cancels and closes the connection's socket, ignoring errors from the last two.
 */
#include "http/timed_socket.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace hm::http {

std::optional<bool> TimedSocket::hung_up() {
  char byte;
  // MSG_PEEK leaves the byte for the next real read; MSG_DONTWAIT returns at once when nothing has
  // arrived.
  const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  if (n > 0) return false;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
  return true;
}

void TimedSocket::cancel() {
  boost::system::error_code ec;
  socket_.cancel(ec);
}

void TimedSocket::close() {
  boost::system::error_code ec;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace hm::http
