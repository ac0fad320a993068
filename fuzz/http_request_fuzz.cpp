// The request path of the service on raw bytes: the HTTP/1.1 parser with the
// server's limits, the framing checks, the request pipeline with the route table of
// the service (Host, cross-origin handling and preflights, routing, query decoding
// and checks), and the parsing and validation of the body against the route's
// record, down to the written 422 answer. Handlers are not run.
#include <cstddef>
#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "config.hpp"
#include "db/chat_store.hpp"
#include "db/sqlite.hpp"
#include "download/manager.hpp"
#include "http/intake.hpp"
#include "http/pipeline.hpp"
#include "index/sqlite_vec_index.hpp"
#include "kb/zim.hpp"
#include "llm/engine.hpp"
#include "main.hpp"

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Handlers never run here: the services behind the routes are empty ones (a
  // layout whose folders are never made, a database in memory).
  static const hm::config::AppPaths paths("/nonexistent/hollowmere-fuzz");
  static hm::db::Sqlite sqlite(":memory:");
  static hm::db::ChatStore chats(sqlite);
  static hm::index::SqliteVecIndex index(sqlite, "");
  static const hm::config::Config config;
  static hm::llm::LlmEngine engine;
  static hm::download::DownloadManager downloads;
  static hm::kb::ZimArchives zims;
  static const hm::http::Router app = hm::create_app({config, paths, chats, index, engine, downloads, zims});

  bhttp::request_parser<bhttp::string_body> parser;
  parser.eager(true);
  parser.header_limit(64 * 1024);
  parser.body_limit(1 << 20);
  boost::beast::error_code ec;
  size_t used = 0;
  while (used < size && !parser.is_done()) {
    size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (ec || n == 0) break;
    used += n;
  }
  if (!parser.is_header_done()) return 0;
  hm::http::framing_refusal(parser.get());
  if (!parser.is_done()) return 0;

  // The seeds' Host names this port; the desktop shell's origin is allowed.
  static const std::vector<std::string> origins{"http://localhost:5173"};
  auto decision = hm::http::decide({app, origins, "{}", 8000}, parser.release());
  auto* handoff = std::get_if<hm::http::Handoff>(&decision.action);
  if (!handoff || !handoff->route->validate_body) return 0;
  auto& request = *handoff->request;
  // Reach the validation of the record whatever the mutations did to the type.
  request.headers.try_emplace("content-type", "application/json");
  try {
    hm::http::check_body(*handoff->route, request, handoff->problems);
  } catch (const hm::http::BodyTooComplex&) {
  }
  return 0;
}
