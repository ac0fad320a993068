#pragma once
// The route table: method + path template -> handler, with the validation and the
// OpenAPI description that the route declares.
//
//   router.add(verb::post, "/api/models/load", "Load a model", "models")
//       .body<schema::LoadRequest>()
//       .returns<schema::ModelInfo>()
//       .blocking([](Request& r) { const auto& body = r.body_as<schema::LoadRequest>(); ... });
//
// Path templates name parameters as {name}; a parameter matches one non-empty path
// segment, percent-decoded (dots allowed). Routes match in registration order.
// A body record or a required query parameter is checked before the handler runs;
// problems answer 422 with a `detail` list. The handler reads the record the check
// made (Request::body_as); the body is parsed once.
//
// A handler refuses a request, or fails, by throwing: an hm::Error of the kind
// that says why (base/error.hpp), answered as failure_reply (http/reply.hpp) says.
// A loop handler that has not called Respond yet may throw the same way.
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http/verb.hpp>
#include <boost/json.hpp>

#include "http/reply.hpp"
#include "schemas/record.hpp"

namespace hm::http {

using verb = boost::beast::http::verb;

struct Request {
  verb method = verb::get;
  std::string path;                                   // as sent, without the query
  std::map<std::string, std::string> path_params;     // percent-decoded
  std::map<std::string, std::string> query;           // percent-decoded; first value wins
  std::map<std::string, std::string> headers;         // lower-case names
  std::string body;                                   // as sent; emptied once checked
  std::any record;  // the body as the route's record, once it has passed the check

  const std::string& param(const std::string& name) const { return path_params.at(name); }

  // The body as its declared record, as the check before the handler made it.
  // Throws std::logic_error for any other type (or a route without a body).
  template <schema::IsRecord R>
  const R& body_as() const {
    if (const R* r = std::any_cast<R>(&record)) return *r;
    throw std::logic_error("body read as a record it was not validated as");
  }
};

// Sends the reply of a non-blocking handler; may be called from any thread, once.
using Respond = std::function<void(Reply)>;
using BlockingHandler = std::function<Reply(Request&)>;
using LoopHandler = std::function<void(Request&, Respond)>;

struct Route {
  verb method;
  std::string path;
  std::vector<std::string> segments;  // the template, split at '/'
  std::string summary;
  std::string tag;
  // Where the handler runs (see RouteBuilder's blocking, on_loop and immediate).
  enum class Runs {
    on_worker,    // `blocking`, on a worker thread
    on_loop,      // `loop`, on the event loop, answering through Respond
    immediately,  // `blocking`, on the event loop itself
  };
  Runs runs = Runs::on_worker;
  BlockingHandler blocking;  // for on_worker and immediately
  LoopHandler loop;          // for on_loop
  // Validation of the body (nullptr: the route takes no body): the problems found,
  // and `record` set to the body's record when there are none.
  std::function<schema::Problems(const boost::json::value&, std::any& record)> validate_body;
  std::vector<std::pair<std::string, bool>> query_params;  // name, required
  // OpenAPI pieces, filled in by the builder.
  std::function<boost::json::value(schema::SchemaRegistry&)> request_schema;
  std::function<boost::json::value(schema::SchemaRegistry&)> response_schema;
  bool event_stream = false;
  // With event_stream: the schema of one event's data (nullptr: not described), and
  // how the events follow each other.
  std::function<boost::json::value(schema::SchemaRegistry&)> event_schema;
  std::string event_order;
};

class RouteBuilder {
 public:
  explicit RouteBuilder(Route& r) : r_(r) {}

  template <schema::IsRecord R>
  RouteBuilder& body() {
    r_.validate_body = [](const boost::json::value& v, std::any& record) {
      schema::Problems p;
      if (auto r = schema::parse<R>(v, p); r && p.empty()) record.emplace<R>(std::move(*r));
      return p;
    };
    r_.request_schema = [](schema::SchemaRegistry& reg) { return reg.schema_of<R>(); };
    return *this;
  }
  template <class T>
  RouteBuilder& returns() {
    r_.response_schema = [](schema::SchemaRegistry& reg) { return reg.schema_of<T>(); };
    return *this;
  }
  // The answer is a JSON object whose members are all text ({"deleted": id}).
  RouteBuilder& returns_text_object();
  // The answer is an event stream (text/event-stream), its events not described.
  RouteBuilder& streams();
  // The answer is an event stream whose events carry Event (a std::variant of the
  // records it may send), described with `order` (how the events follow each other)
  // as the schema of the stream's media type.
  template <class Event>
  RouteBuilder& streams(std::string_view order) {
    r_.event_schema = [](schema::SchemaRegistry& reg) { return reg.schema_of<Event>(); };
    r_.event_order = order;
    return streams();
  }
  RouteBuilder& query(std::string name, bool required = true);

  // Runs on a worker thread; may wait (locks, database, files, models).
  void blocking(BlockingHandler h);
  // Runs on the event loop and answers through Respond, from any thread.
  void on_loop(LoopHandler h);
  // Runs on the event loop and answers at once, sparing the hand-off to a worker and
  // back. Only for handlers that never wait: no database, no file, no engine lock,
  // nothing slower than reading a few values. (With a body, it runs on the worker
  // that parsed the body.)
  void immediate(BlockingHandler h);

 private:
  Route& r_;
};

class Router {
 public:
  RouteBuilder add(verb method, std::string path, std::string summary, std::string tag);

  enum class Match { found, wrong_method, none };
  // Finds the route for method + path, filling `params`; wrong_method when the path
  // exists under other methods (`allowed` lists them).
  Match find(verb method, std::string_view path, const Route*& route, std::map<std::string, std::string>& params,
             std::vector<verb>& allowed) const;

  // The OpenAPI document of every route, in registration order.
  boost::json::object openapi(std::string_view title, std::string_view version, std::string_view summary) const;

  const std::vector<std::unique_ptr<Route>>& routes() const { return routes_; }

 private:
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace hm::http
