#include "main.hpp"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <system_error>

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

BoundSocket bind_loopback_socket(long long port) {
  if (port < 0 || port > 65535) {
    throw std::out_of_range("port " + std::to_string(port) + " is outside 0-65535");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "setsockopt(SO_REUSEADDR)");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "bind 127.0.0.1:" + std::to_string(port));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(addr.sin_port)};
}

}  // namespace detail

int run() {
  // A client or the shell closing its end of a pipe or socket must end only that
  // exchange, never the service.
  std::signal(SIGPIPE, SIG_IGN);
  // Blocks of a megabyte or more (a large request body, its parsed form, its answer)
  // come straight from the system and go back to it when freed; glibc would
  // otherwise raise this threshold after the first such block and keep the memory
  // of every later large request in its heap.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Every connection, download, model and archive holds a descriptor; take all the
  // system allows this process.
  if (rlimit l{}; getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
    l.rlim_cur = l.rlim_max;
    setrlimit(RLIMIT_NOFILE, &l);
  }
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
