#include "main.hpp"

#include <cstdio>
#include <iostream>

#include "api/chat.hpp"
#include "api/conversations.hpp"
#include "api/health.hpp"
#include "api/kb.hpp"
#include "api/models.hpp"
#include "api/settings.hpp"
#include "config.hpp"
#include "db/chat_store.hpp"
#include "db/sqlite.hpp"
#include "download/manager.hpp"
#include "http/server.hpp"
#include "index/sqlite_vec_index.hpp"
#include "kb/zim.hpp"
#include "port/process.hpp"
#include "rag/spill.hpp"
#include "version.hpp"

namespace hm {

http::Router create_app(const api::Services& services) {
  http::Router router;
  api::register_health(router, services);
  api::register_models(router, services);
  api::register_chat(router, services);
  api::register_conversations(router, services);
  api::register_settings(router, services);
  api::register_kb(router, services);
  return router;
}

http::ServerOptions app_server_options(const config::Config& config) {
  http::ServerOptions options;
  options.allowed_origins = http::allowed_origins(config.allowed_origins);
  options.title = kAppTitle;
  options.version = kVersion;
  options.summary = kAppSummary;
  return options;
}

namespace detail {

BoundSocket bind_loopback_socket(long long port) { return port::bind_loopback(port); }

}  // namespace detail

int run() {
  // A client closing its end of a socket must end only that exchange, and every
  // connection, download, model and archive holds a descriptor.
  port::prepare_service_process();
  detail::BoundSocket sock;
  http::Server* server = nullptr;  // never destroyed: see below
  try {
    config::configure_logging();
    static const config::Config configuration = [] {
      config::Config c = config::read_config();
      c.ocr_languages = config::installed_ocr_languages(c.ocr_languages);
      return c;
    }();
    // The four process-wide objects, created here in this order (the layout makes
    // the data directory, the database opens in it), and the two stores on the
    // database; the routes get them through `services` only.
    const config::AppPaths& paths = config::get_paths();
    db::Sqlite& sqlite = db::get_sqlite();
    static db::ChatStore chats(sqlite);
    static index::SqliteVecIndex knowledge(sqlite, index::sqlite_vec_library(configuration.sqlite_vec));
    static kb::ZimArchives zims;
    static const api::Services services{configuration, paths, chats, knowledge, llm::engine(), download::download_manager(),
                                        zims};
    rag::remove_spill_leftovers(services.paths.root);
    static const http::Router app = create_app(services);
    sock = detail::bind_loopback_socket(configuration.port);
    // The server, and with it the handling of SIGINT and SIGTERM, exists before the
    // READY line: a stop signal sent the moment the shell reads it ends the service
    // cleanly instead of killing it.
    server = new http::Server(app, app_server_options(configuration));
    server->on_stop([] { services.downloads.shutdown(); });
  } catch (const std::exception& e) {
    std::cerr << config::with_trace("Start-up failed", e) << std::endl;
    return 1;
  }
  std::printf("READY %d\n", sock.port);
  std::fflush(stdout);
  config::get_logger("hollowmere_ai.main")
      ->info("Hollowmere-AI backend {} starting on 127.0.0.1:{}", kVersion, sock.port);
  server->serve(sock.fd);
  // Work still running on the worker threads (a generation, an ingestion batch) is
  // cut off here rather than waited for; every database write is a transaction, so
  // nothing is left half stored.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace hm
