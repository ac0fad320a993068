#pragma once
// Start-up and the HTTP application.
#include <string_view>

#include "api/services.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace hm {

inline constexpr std::string_view kAppTitle = "Hollowmere-AI Backend";
inline constexpr std::string_view kAppSummary = "Offline local-LLM harness and knowledge-base API.";

// The route table with the six route families registered in order (health,
// models, chat, conversations, settings, kb), each working with `services`, which
// must outlive the table.
http::Router create_app(const api::Services& services);

// The server's options as the service runs it: the OpenAPI title, version and
// summary, and the allowed origins of `config`; defaults otherwise.
http::ServerOptions app_server_options(const config::Config& config);

// The start-up sequence: log, data directory, database, bind, READY line, start
// line, serve until stopped. Returns the exit status.
int run();

namespace detail {

struct BoundSocket {
  int fd = -1;
  int port = 0;
};
// An IPv4 TCP socket with SO_REUSEADDR, bound to 127.0.0.1 and `port` (0: one the
// system picks), not listening yet. Throws std::out_of_range for a port outside
// 0-65535 and std::system_error when it cannot be bound.
BoundSocket bind_loopback_socket(long long port);

}  // namespace detail

}  // namespace hm
