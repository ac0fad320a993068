/*
 * Reads and replaces the stored settings through the chat store, which holds the only copy these
 * routes use.
 */
#include "api/settings.hpp"

#include "schemas/settings.hpp"

namespace hm::api {

void register_settings(http::Router& router, const Services& services) {
  db::ChatStore& chats = services.chats;

  router.add(http::verb::get, "/api/settings", "Get settings", "settings")
      .returns<schema::Settings>()
      .blocking([&chats](http::Request&) { return http::Reply::of(chats.get_settings()); });

  router.add(http::verb::put, "/api/settings", "Update settings", "settings")
      .body<schema::Settings>()
      .returns<schema::Settings>()
      .blocking([&chats](http::Request& r) {
        // The reply carries what the store returns from saving, not an echo of the request body.
        return http::Reply::of(chats.save_settings(r.body_as<schema::Settings>()));
      });
}

}  // namespace hm::api
