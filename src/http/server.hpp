#pragma once
// The HTTP/1.1 server: one event-loop thread (Asio io_context) that accepts,
// parses and writes, and a pool of worker threads for blocking handlers and for the
// pulls of blocking event streams.
//
// Before routing, every request passes the loopback Host check (403), cross-origin
// handling (preflights answered here) and the body cap (413). Unknown paths answer
// 404, wrong methods 405, declared bodies and query parameters are validated (422),
// a handler failure becomes 500 and is logged with its trace. Bodies are parsed and
// validated on a worker, never on the loop; a body whose parsed form would take more
// than a few times its own size is refused like an oversized one (413).
//
// Connections are bounded in time and number: a new connection that sends no byte
// of a request within `first_request_timeout`, a request head not complete within
// `header_timeout` of its first byte, a body that stalls for `body_timeout`, a
// connection idle between requests for `idle_timeout`, and a write that makes no
// progress for `write_timeout` (an event stream's producer is then released) each
// close the connection (within an eighth of the shortest time-out, at most a second,
// after it ends). Routes that never wait may answer on the loop itself
// (RouteBuilder::immediate). Beyond `max_connections` open connections, a new one closes
// the longest-idle one (then the one whose request has been arriving longest); a
// failing accept (out of descriptors) is logged once a minute at most and retried
// after a short pause, while the open connections go on being served.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "port/socket.hpp"

namespace hm::http {

struct ServerOptions {
  size_t workers = 32;
  size_t body_limit = 16 * 1024 * 1024;
  // A client that connects means to ask at once; a connection that stays silent
  // only holds one of the places. Browsers open connections ahead of a request
  // and send it again on a new one when an unused one turns out to be closed.
  std::chrono::milliseconds first_request_timeout{5'000};
  std::chrono::milliseconds header_timeout{30'000};
  std::chrono::milliseconds body_timeout{30'000};
  // Between the requests of a kept-alive connection. A browser sends a request
  // again on a new connection when the one it reused was closed before answering.
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds write_timeout{60'000};
  // 0: from the descriptor limit at each accept (64 kept back for files, downloads
  // and the database), at most 1024 and at least 16; 1024 where the system sets no
  // limit.
  size_t max_connections = 0;
  std::vector<std::string> allowed_origins;
  std::string title;
  std::string version;
  std::string summary;
};

// The configured allowed-origins list split at commas (blanks trimmed; "*" and
// "null" dropped), or the desktop shell's default origins when none is configured.
std::vector<std::string> allowed_origins(const std::optional<std::string>& configured);

class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `native_socket` (an IPv4 TCP socket, bound, not listening) and
  // serves until stop() or SIGINT/SIGTERM. Runs the event loop on the calling
  // thread; returns once the loop has stopped.
  void serve(port::NativeSocket native_socket);

  // Stops accepting, ends open streams and connections, and makes serve() return.
  // Safe from any thread.
  void stop();

  // Runs on the event loop when the server begins to stop.
  void on_stop(std::function<void()> hook);

  struct Impl;  // the loop, the pool and the connections; private to server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace hm::http
