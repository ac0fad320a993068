/*
 * Ends or probes a connection's socket without throwing on socket errors.
 */
#include "http/timed_socket.hpp"

#include "port/socket.hpp"

namespace hm::http {

std::optional<bool> TimedSocket::hung_up() { return port::peer_hung_up(socket_.native_handle()); }

void TimedSocket::cancel() {
  boost::system::error_code ec;
  socket_.cancel(ec);
}

void TimedSocket::close() {
  boost::system::error_code ec;
  // May fail if the peer has gone; closing proceeds regardless.
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace hm::http
