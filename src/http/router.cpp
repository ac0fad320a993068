/*
 * Turns registered paths into segment lists, matches request paths against them, and describes the
 * same table as an OpenAPI document. Router::add stores a Route and returns a RouteBuilder that
 * writes the remaining settings straight into it. Templates and request paths go through the same
 * splitting function, so matching compares them index by index. Router::find hands out pointers
 * into the table, which stay valid only while the Router keeps the route.
 */
#include "http/router.hpp"

#include <boost/url/decode_view.hpp>

#include "text/ascii.hpp"

namespace hm::http {
namespace {

// Yields one segment more than there are slashes: "/api/models" gives "", "api", "models". A
// trailing slash adds an empty last segment, so "/a/" and "/a" differ. With string_view segments
// the result points into the caller's path and must not outlive it.
template <class Segment>
std::vector<Segment> split_path(std::string_view path) {
  std::vector<Segment> out;
  size_t i = 0;
  // The bound is inclusive so that an empty path, or the end after a final slash, still yields its
  // empty segment; i then becomes size + 1 and the loop ends.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A parameter needs at least one character between the braces; "{}" is matched as literal text.
bool is_param(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

std::optional<std::string> percent_decode(std::string_view s) {
  try {
    // The constructor throws on a malformed escape such as "%zz", which becomes nullopt below.
    boost::urls::pct_string_view pv(s);
    std::string out;
    out.resize(pv.decoded_size());
    pv.decode({}, boost::urls::string_token::assign_to(out));
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// `segs` are views into the request's path: matching allocates only for parameters.
bool matches(const Route& r, const std::vector<std::string_view>& segs, std::map<std::string, std::string>& params) {
  if (r.segments.size() != segs.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < segs.size(); ++i) {
    const auto& t = r.segments[i];
    if (is_param(t)) {
      if (segs[i].empty()) return false;
      // Decoding comes after splitting, so an escaped slash stays inside its segment: "a%2Fb" is
      // one parameter with the value "a/b". Literal segments are compared undecoded.
      auto decoded = percent_decode(segs[i]);
      if (!decoded) return false;
      found[t.substr(1, t.size() - 2)] = *decoded;
    } else if (t != segs[i]) {
      return false;
    }
  }
  // Handed over only after every segment has matched, so a failed attempt leaves the caller's map
  // as it was.
  params = std::move(found);
  return true;
}

std::string method_name(verb v) { return text::lower(boost::beast::http::to_string(v)); }

// The schema of a text/event-stream answer, read by OpenAPI 3.1 tools as that of
// each event's data: anyOf the records the stream may send, with how the events
// follow each other and how they are framed.
boost::json::object event_stream_schema(const Route& r, schema::SchemaRegistry& reg) {
  boost::json::object schema{
      {"description", r.event_order + " The data of each event is one of these objects: an event is the line "
                                      "\"data: \" and the object as JSON on one line of pure ASCII, then an empty "
                                      "line. There are no event, id or retry fields."}};
  boost::json::value events = r.event_schema(reg);
  // Merged beside the description; a member of the same name in the event schema would replace it.
  for (auto& member : events.as_object()) schema[member.key()] = std::move(member.value());
  return schema;
}

}  // namespace

RouteBuilder& RouteBuilder::returns_text_object() {
  r_.response_schema = [](schema::SchemaRegistry&) {
    return boost::json::value(boost::json::object{
        {"type", "object"}, {"additionalProperties", boost::json::object{{"type", "string"}}}});
  };
  return *this;
}

// Used alone, this leaves event_schema unset, and the OpenAPI document lists the media type
// without a schema.
RouteBuilder& RouteBuilder::streams() {
  r_.event_stream = true;
  return *this;
}

RouteBuilder& RouteBuilder::query(std::string name, bool required) {
  r_.query_params.emplace_back(std::move(name), required);
  return *this;
}

void RouteBuilder::blocking(BlockingHandler h) {
  r_.runs = Route::Runs::on_worker;
  r_.blocking = std::move(h);
}

void RouteBuilder::on_loop(LoopHandler h) {
  r_.runs = Route::Runs::on_loop;
  r_.loop = std::move(h);
}

// Shares the `blocking` slot with worker handlers; only `runs` tells the two apart, so both must
// be set together.
void RouteBuilder::immediate(BlockingHandler h) {
  r_.runs = Route::Runs::immediately;
  r_.blocking = std::move(h);
}

RouteBuilder Router::add(verb method, std::string path, std::string summary, std::string tag) {
  // Allocated separately so that the reference held by a RouteBuilder survives growth of the
  // vector when more routes are added.
  auto r = std::make_unique<Route>();
  r->method = method;
  // Must precede the move of `path` on the next line.
  r->segments = split_path<std::string>(path);
  r->path = std::move(path);
  r->summary = std::move(summary);
  r->tag = std::move(tag);
  routes_.push_back(std::move(r));
  return RouteBuilder(*routes_.back());
}

// The first route fitting both path and method wins: if GET /m/{id} is registered before GET
// /m/load, the latter is never reached. `route` and `params` are written only on `found`, whereas
// `allowed` may then still hold methods of earlier routes that fitted the path.
Router::Match Router::find(verb method, std::string_view path, const Route*& route,
                           std::map<std::string, std::string>& params, std::vector<verb>& allowed) const {
  auto segs = split_path<std::string_view>(path);
  allowed.clear();
  for (const auto& r : routes_) {
    std::map<std::string, std::string> p;
    if (!matches(*r, segs, p)) continue;
    if (r->method == method) {
      route = r.get();
      params = std::move(p);
      return Match::found;
    }
    allowed.push_back(r->method);
  }
  return allowed.empty() ? Match::none : Match::wrong_method;
}

boost::json::object Router::openapi(std::string_view title, std::string_view version, std::string_view summary) const {
  // One registry serves all routes, and its components are taken only after the loop, when every
  // schema callback has run.
  schema::SchemaRegistry reg;
  boost::json::object paths;
  std::vector<std::string> tags;
  for (const auto& r : routes_) {
    boost::json::object op;
    op["tags"] = boost::json::array{boost::json::string(r->tag)};
    op["summary"] = r->summary;
    std::string op_id = r->summary;
    // "Load a model" under POST becomes "load_a_model_post"; routes sharing both summary and
    // method would get the same id. The cast matters because isalnum is undefined for negative
    // char values.
    for (auto& c : op_id) c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    op["operationId"] = op_id + "_" + method_name(r->method);

    boost::json::array params;
    for (const auto& seg : r->segments) {
      if (!is_param(seg)) continue;
      auto name = seg.substr(1, seg.size() - 2);
      params.push_back(boost::json::object{{"name", name},
                                           {"in", "path"},
                                           {"required", true},
                                           {"schema", boost::json::object{{"type", "string"}, {"title", name}}}});
    }
    for (const auto& [name, required] : r->query_params) {
      params.push_back(boost::json::object{{"name", name},
                                           {"in", "query"},
                                           {"required", required},
                                           {"schema", boost::json::object{{"type", "string"}, {"title", name}}}});
    }
    if (!params.empty()) op["parameters"] = std::move(params);
    if (r->request_schema) {
      op["requestBody"] = boost::json::object{
          {"required", true},
          {"content", boost::json::object{{"application/json",
                                           boost::json::object{{"schema", r->request_schema(reg)}}}}}};
    }
    boost::json::object ok{{"description", "Successful Response"}};
    if (r->event_stream) {
      boost::json::object media;
      if (r->event_schema) media["schema"] = event_stream_schema(*r, reg);
      ok["content"] = boost::json::object{{"text/event-stream", std::move(media)}};
    } else {
      boost::json::value s = r->response_schema ? r->response_schema(reg) : boost::json::value(boost::json::object{});
      ok["content"] = boost::json::object{{"application/json", boost::json::object{{"schema", s}}}};
    }
    boost::json::object responses{{"200", ok}};
    // Optional query parameters are enough to list a 422 here.
    if (r->request_schema || !r->query_params.empty()) {
      responses["422"] = boost::json::object{{"description", "Validation Error"}};
    }
    op["responses"] = std::move(responses);

    // Indexing creates a null value on first use, made an object below; later methods on the same
    // path join it.
    auto& entry = paths[r->path];
    if (!entry.is_object()) entry = boost::json::object{};
    entry.as_object()[method_name(r->method)] = std::move(op);
    if (std::find(tags.begin(), tags.end(), r->tag) == tags.end()) tags.push_back(r->tag);
  }
  boost::json::array tag_list;
  for (const auto& t : tags) tag_list.push_back(boost::json::object{{"name", t}});
  return boost::json::object{
      {"openapi", "3.1.0"},
      {"info", boost::json::object{{"title", title}, {"summary", summary}, {"version", version}}},
      {"tags", std::move(tag_list)},
      {"paths", std::move(paths)},
      {"components", boost::json::object{{"schemas", std::move(reg.components())}}}};
}

}  // namespace hm::http
