#pragma once
// Start-up and the HTTP application.
#include <string_view>

#include "http/router.hpp"

namespace hm {

inline constexpr std::string_view VERSION = "0.1.0";
inline constexpr std::string_view APP_TITLE = "Hollowmere-AI Backend";
inline constexpr std::string_view APP_SUMMARY = "Offline local-LLM harness and knowledge-base API.";

// The route table with the six route families registered in order: health,
// models, chat, conversations, settings, kb.
http::Router create_app();

struct BoundSocket {
  int fd = -1;
  int port = 0;
};
// An IPv4 TCP socket with SO_REUSEADDR, bound to 127.0.0.1 and requested_port(),
// not listening yet. Throws when the port cannot be bound.
BoundSocket _bind_loopback_socket();

// The start-up sequence: log, data directory, database, bind, READY line, start
// line, serve until stopped. Returns the exit status.
int run();

}  // namespace hm
