#pragma once
// What becomes of a complete request before any handler runs, in this order: the
// loopback Host check (403), cross-origin permission, preflights (answered on every
// path), the OpenAPI document, routing (404, 405), and the query (400 for a target
// that does not decode, 422 for a missing required parameter). Pure: no I/O, no
// clock, no shared state. The connection acts on the decision; the fuzz target of the
// request path runs it on raw input.
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/reply.hpp"
#include "http/router.hpp"
#include "schemas/record.hpp"

namespace hm::http {

using Message = boost::beast::http::request<boost::beast::http::string_body>;

// What the pipeline knows of the service it stands in front of.
struct Site {
  const Router& router;
  const std::vector<std::string>& allowed_origins;  // granted cross-origin permission
  std::string_view openapi_body;                    // the answer to GET /openapi.json
  unsigned short port;                              // the one a Host may name
};

// Answered without a handler: a refusal, or the OpenAPI document.
struct Answer {
  Reply reply;
  std::string allow;  // the Allow field of a 405: the methods the path has
};

// A preflight's whole answer, but for its Connection and Content-Length fields.
struct PreflightAnswer {
  boost::beast::http::response<boost::beast::http::string_body> response;
};

// A request for its route's handler. A route with a body has the body checked first
// (check_body), reporting `problems` (its query's) together with the body's own; for
// a route without one `problems` is empty.
struct Handoff {
  const Route* route = nullptr;
  std::shared_ptr<Request> request;
  schema::Problems problems;
};

struct Decision {
  // Echoed as Access-Control-Allow-Origin, with Vary: Origin, on the answer (event
  // streams included). Empty: no cross-origin permission, and for preflights, whose
  // answer carries its own.
  std::string cors_origin;
  std::variant<Answer, PreflightAnswer, Handoff> action;
};

// Decides what becomes of `message`; a Handoff takes its body over.
Decision decide(const Site& site, Message&& message);

// The method and path of a request ("POST /api/chat"), which name it in failure logs.
std::string exchange_name(const Request& request);

}  // namespace hm::http
