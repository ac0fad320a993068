#pragma once
// Start-up and the HTTP application.
#include <string_view>

#include "api/services.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "port/loopback.hpp"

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

using BoundSocket = port::BoundSocket;
// The service's listening socket: port::bind_loopback.
BoundSocket bind_loopback_socket(long long port);

}  // namespace detail

}  // namespace hm
