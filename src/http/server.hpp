#pragma once
// The HTTP/1.1 server: one event-loop thread (Asio io_context) that accepts,
// parses and writes, and a pool of worker threads for blocking handlers and for the
// pulls of blocking event streams.
//
// Before routing, every request passes the loopback Host check (403), cross-origin
// handling (preflights answered here) and the body cap (413). Unknown paths answer
// 404, wrong methods 405, declared bodies and query parameters are validated (422),
// a handler failure becomes 500 and is logged with its trace.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/router.hpp"

namespace hm::http {

struct ServerOptions {
  size_t workers = 32;
  size_t body_limit = 16 * 1024 * 1024;
  std::vector<std::string> allowed_origins;
  std::string title;
  std::string version;
  std::string summary;
};

// BRACKEN_ALLOWED_ORIGINS split at commas (blanks trimmed; "*" and "null" dropped),
// or the desktop shell's default origins when unset.
std::vector<std::string> allowed_origins_from_env();

class Server {
 public:
  Server(const Router& router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `native_socket` (an IPv4 TCP socket, bound, not listening) and
  // serves until stop() or SIGINT/SIGTERM. Runs the event loop on the calling
  // thread; returns once the loop has stopped.
  void serve(int native_socket);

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
