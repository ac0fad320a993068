#pragma once
// A connection's TCP socket on which every read and write runs under a time-out.
//
// The socket has one deadline, set when a timed operation starts and cleared when
// it completes, and checked from outside by whoever owns the connections (the server
// sweeps them): far cheaper than a timer per operation on the path of every request.
// An operation is cut by closing the socket, which completes it with an error.
// One timed operation runs at a time. Not thread-safe: use it on its executor only.
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

namespace hm::http {

class TimedSocket {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TimedSocket(boost::asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  // Starts one asynchronous operation, bounded by `limit` from now until it
  // completes: start(socket, done) begins it with `done` as its completion handler,
  // and `done` hands the results to `handler` once the deadline is cleared. Whatever
  // owns this socket must outlive `handler` (handlers hold their connection).
  template <class Start, class Handler>
  void timed(std::chrono::milliseconds limit, Start&& start, Handler&& handler) {
    deadline_ = Clock::now() + limit;
    std::forward<Start>(start)(socket_, [this, handler = std::forward<Handler>(handler)](auto&&... results) mutable {
      deadline_ = Clock::time_point::max();
      handler(std::forward<decltype(results)>(results)...);
    });
  }

  // Whether the timed operation under way has outlived its limit at `now`.
  bool overdue(Clock::time_point now) const { return now >= deadline_; }

  // Waits, for as long as it takes, until the socket is readable: the peer sent
  // more or hung up (hung_up tells which). Ended by cancel().
  template <class Handler>
  void await_readable(Handler&& handler) {
    socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::forward<Handler>(handler));
  }

  // Once readable: whether the peer has gone (closed its end, or the connection
  // failed), leaving what it sent unread. Nothing when there is nothing to tell yet.
  std::optional<bool> hung_up();

  // Ends the operations under way, which complete with operation_aborted.
  void cancel();

  // Shuts the connection down both ways and closes the socket.
  void close();

 private:
  boost::asio::ip::tcp::socket socket_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace hm::http
