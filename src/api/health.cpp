#include "api/health.hpp"

#include "config.hpp"
#include "main.hpp"
#include "schemas/record.hpp"
#include "llm/engine.hpp"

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

}  // namespace

void register_health(http::Router& router) {
  router.add(http::verb::get, "/api/health", "Backend health", "health")
      .returns<HealthResponse>()
      // Reads two values that never wait (the layout is fixed after start-up; the
      // id's lock is held only while the id is copied or replaced): answered on the
      // event loop, the shell's most frequent request costs no hand-off to a worker.
      .immediate([](http::Request&) {
        HealthResponse h{"ok", std::string(VERSION), config::get_paths().root.string(), std::nullopt};
        h.active_model = llm::engine().active_model_id();
        return http::Reply::of(h);
      });
}

}  // namespace hm::api
