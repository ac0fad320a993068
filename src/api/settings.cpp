#include "api/settings.hpp"

#include "schemas/settings.hpp"

namespace hm::api {

void register_settings(http::Router& router, const Services& services) {
  db::Database& db = services.db;

  router.add(http::verb::get, "/api/settings", "Get settings", "settings")
      .returns<schema::Settings>()
      .blocking([&db](http::Request&) { return http::Reply::of(db.get_settings()); });

  router.add(http::verb::put, "/api/settings", "Update settings", "settings")
      .body<schema::Settings>()
      .returns<schema::Settings>()
      .blocking([&db](http::Request& r) { return http::Reply::of(db.save_settings(r.body_as<schema::Settings>())); });
}

}  // namespace hm::api
