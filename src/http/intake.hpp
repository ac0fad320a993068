#pragma once
// What happens to a request before its handler, apart from the connection: the
// framing checks of its head, the loopback Host check, and the parsing and
// validation of its body. Pure functions, shared by the server and the fuzz target
// of the request path.
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include "http/reply.hpp"
#include "http/router.hpp"
#include "schemas/record.hpp"

namespace hm::http {

// Why a head must be refused with 400 because readings of it differ: a second Host
// (only the first would be checked), no Host in HTTP/1.1, or a transfer coding
// besides chunked (its bytes would be taken as they are). Nothing when it is fine.
std::optional<std::string> framing_refusal(const boost::beast::http::request_header<>& head);

// Whether a request's Host names this machine's loopback: "127.0.0.1", "localhost"
// or "[::1]" in any letter case, without a port or with `port`. `host` is the field
// as the head gives it (head[field::host]): a view without data when the head has no
// Host (only HTTP/1.0 may lack one, see framing_refusal), which passes, and a view
// of the value when it has one, which must name the loopback: an empty value names
// no host. Refusing other names stops DNS rebinding.
bool loopback_host(std::string_view host, unsigned short port);

// Thrown by parse_body when the parsed form would outgrow its budget.
struct BodyTooComplex : std::bad_alloc {
  const char* what() const noexcept override { return "request body too complex"; }
};

// `body` parsed as JSON (nesting at most 64 deep) into storage of its own, released
// with the value at once. Sets `ec` on malformed JSON. Throws BodyTooComplex when
// the parse, its working stack included, would take more than four times the body's
// size plus 1 MiB: records hold scalars and strings, far below that, while millions
// of tiny arrays would otherwise expand some fifty-fold.
boost::json::value parse_body(std::string_view body, boost::system::error_code& ec);

// The answer refusing a request whose body does not make the route's record: 422
// listing `problems` (those found before, such as missing query parameters) and the
// body's own; 413 for a body too complex to parse. Nothing when the body is fine:
// request.record then holds the record (read through Request::body_as), and
// request.body is emptied. The parsed JSON is released before returning.
std::optional<Reply> check_body(const Route& route, Request& request, schema::Problems& problems);

// The 422 answer listing `problems`.
Reply refusal(const schema::Problems& problems);

}  // namespace hm::http
