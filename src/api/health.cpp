#include "api/health.hpp"

#include "json/writer.hpp"
#include "schemas/record.hpp"
#include "version.hpp"

namespace hm::api {
namespace {

struct HealthResponse {
  std::string status;
  std::string version;
  std::string data_dir;
  std::optional<std::string> active_model;

  static constexpr std::string_view kName = "HealthResponse";
  static const auto& fields() {
    using schema::field;
    static const auto f = std::make_tuple(
        field("status", &HealthResponse::status).required(), field("version", &HealthResponse::version).required(),
        field("data_dir", &HealthResponse::data_dir).required(), field("active_model", &HealthResponse::active_model));
    return f;
  }
};

// The answer of HealthResponse written straight as compact JSON, members in the
// record's order, each text through the compact writer: the same bytes as the
// record written whole, without building a JSON document for the route the shell
// polls most.
std::string health_body(const std::string& data_dir, const std::optional<std::string>& active_model) {
  std::string out = R"({"status":"ok","version":)";
  out += json::write_compact(boost::json::string_view(kVersion));
  out += R"(,"data_dir":)";
  out += json::write_compact(boost::json::string_view(data_dir));
  out += R"(,"active_model":)";
  out += active_model ? json::write_compact(boost::json::string_view(*active_model)) : std::string("null");
  out += '}';
  return out;
}

}  // namespace

void register_health(http::Router& router, const Services& services) {
  router.add(http::verb::get, "/api/health", "Backend health", "health")
      .returns<HealthResponse>()
      // Reads two values that never wait (the layout is fixed after start-up; the
      // id's lock is held only while the id is copied or replaced): answered on the
      // event loop, the shell's most frequent request costs no hand-off to a worker.
      .immediate([&paths = services.paths, &engine = services.engine](http::Request&) {
        http::Reply reply;
        reply.body = health_body(paths.root.string(), engine.active_model_id());
        return reply;
      });
}

}  // namespace hm::api
