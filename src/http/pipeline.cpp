/*
 * Settles a request step by step, returning at the first step that has an answer, so later steps
 * can rely on the earlier ones having passed. Host, origin, target and path are views into the
 * message, which must therefore stay unchanged while they are in use; the body alone is moved out,
 * at the very end, for a Handoff.
 */
#include "http/pipeline.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>

#include "http/intake.hpp"
#include "text/ascii.hpp"

namespace hm::http {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kAllowMethods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

std::string join_verbs(const std::vector<verb>& verbs) {
  std::string out;
  for (auto v : verbs) {
    if (!out.empty()) out += ", ";
    out += std::string(bhttp::to_string(v));
  }
  return out;
}

Decision answer(std::string cors_origin, Reply reply, std::string allow = {}) {
  return {std::move(cors_origin), Answer{std::move(reply), std::move(allow)}};
}

// `origin`: the allowed origin that asks; empty when it is not allowed.
PreflightAnswer preflight(const Message& message, std::string_view origin) {
  const bool allowed = !origin.empty();
  bhttp::response<bhttp::string_body> res{allowed ? bhttp::status::ok : bhttp::status::bad_request,
                                          message.version()};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  // Set on the refusal too: the answer depends on the Origin either way, so a cache must not reuse
  // it for another origin.
  res.set(bhttp::field::vary, "Origin");
  if (allowed) {
    res.set(bhttp::field::access_control_allow_origin, origin);
    // The same list for every path, because preflights are answered before routing and the route's
    // own methods are not known yet.
    res.set(bhttp::field::access_control_allow_methods, kAllowMethods);
    auto requested = message[bhttp::field::access_control_request_headers];
    if (!requested.empty()) res.set(bhttp::field::access_control_allow_headers, requested);
    res.set(bhttp::field::access_control_max_age, "600");
    res.body() = "OK";
  } else {
    res.body() = "Disallowed CORS origin";
  }
  return {std::move(res)};
}

}  // namespace

std::string exchange_name(const Request& request) {
  return std::string(bhttp::to_string(request.method)) + " " + request.path;
}

Decision decide(const Site& site, Message&& message) {
  if (!loopback_host(message[bhttp::field::host], site.port)) return answer({}, Reply::error(403, "Host not allowed"));

  std::string_view origin = message[bhttp::field::origin];
  // The comparison is byte for byte, so another letter case, scheme or port counts as a different
  // origin.
  const bool allowed = !origin.empty() && std::find(site.allowed_origins.begin(), site.allowed_origins.end(),
                                                    origin) != site.allowed_origins.end();
  // An OPTIONS request that lacks either field is no preflight and goes on to routing like other
  // methods.
  if (message.method() == verb::options && !origin.empty() &&
      message.count(bhttp::field::access_control_request_method)) {
    return {{}, preflight(message, allowed ? origin : std::string_view())};
  }
  std::string cors_origin = allowed ? std::string(origin) : std::string();

  auto target = message.target();
  auto qpos = target.find('?');
  // For "/a?x=1" `qpos` is 2 and the path "/a"; without a '?' it is npos and substr takes the
  // whole target.
  std::string_view path = target.substr(0, qpos);

  if (message.method() == verb::get && path == "/openapi.json") {
    Reply r;
    r.body = std::string(site.openapi_body);
    return answer(std::move(cors_origin), std::move(r));
  }

  const Route* route = nullptr;
  auto request = std::make_shared<Request>();
  std::vector<verb> allowed_methods;
  auto match = site.router.find(message.method(), path, route, request->path_params, allowed_methods);
  if (match == Router::Match::none) return answer(std::move(cors_origin), Reply::error(404, "Not Found"));
  if (match == Router::Match::wrong_method) {
    return answer(std::move(cors_origin), Reply::error(405, "Method Not Allowed"), join_verbs(allowed_methods));
  }

  request->method = message.method();
  request->path = std::string(path);
  // Names are lower-cased so that one spelling finds a field however the client wrote it; when a
  // name repeats, the last value stays.
  for (const auto& f : message) request->headers[text::lower(f.name_string())] = std::string(f.value());

  schema::Problems problems;
  if (qpos != std::string_view::npos) {
    // Runs only when there is a query. A bad escape in a path without one is left to the router,
    // where it keeps a parameter from matching and so leads to a 404 rather than a 400.
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return answer(std::move(cors_origin), Reply::error(400, "Malformed request target"));
    for (auto p : parsed->params()) request->query.emplace(p.key, p.value);
  }
  for (const auto& [name, required] : route->query_params) {
    // Presence is enough: "?q=" satisfies a required `q` with an empty value.
    if (required && !request->query.count(name)) {
      problems.push_back({boost::json::array{"query", name}, "missing", "Field required", nullptr});
    }
  }
  if (!route->validate_body && !problems.empty()) return answer(std::move(cors_origin), refusal(problems));
  request->body = std::move(message.body());
  return {std::move(cors_origin), Handoff{route, std::move(request), std::move(problems)}};
}

}  // namespace hm::http
