#include "api/settings.hpp"

#include "db/database.hpp"
#include "schemas/settings.hpp"

namespace hm::api {

void register_settings(http::Router& router) {
  router.add(http::verb::get, "/api/settings", "Get settings", "settings")
      .returns<schema::Settings>()
      .blocking([](http::Request&) { return http::Reply::of(db::get_db().get_settings()); });

  router.add(http::verb::put, "/api/settings", "Update settings", "settings")
      .body<schema::Settings>()
      .returns<schema::Settings>()
      .blocking([](http::Request& r) {
        return http::Reply::of(db::get_db().save_settings(r.body_as<schema::Settings>()));
      });
}

}  // namespace hm::api
