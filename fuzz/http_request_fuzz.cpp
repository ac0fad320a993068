// The request path of the service on raw bytes: the HTTP/1.1 parser with the
// server's limits, the framing and Host checks, the route table of the service,
// query decoding, and the parsing and validation of the body against the route's
// record, down to the written 422 answer. Handlers are not run.
#include <cstddef>
#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "config.hpp"
#include "db/chat_store.hpp"
#include "db/sqlite.hpp"
#include "download/manager.hpp"
#include "http/intake.hpp"
#include "index/sqlite_vec_index.hpp"
#include "llm/engine.hpp"
#include "main.hpp"
#include "text/ascii.hpp"

namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Handlers never run here: the services behind the routes are empty ones (a
  // layout whose folders are never made, a database in memory).
  static const hm::config::AppPaths paths("/nonexistent/hollowmere-fuzz");
  static hm::db::Sqlite sqlite(":memory:");
  static hm::db::ChatStore chats(sqlite);
  static hm::index::SqliteVecIndex index(sqlite, "");
  static hm::llm::LlmEngine engine;
  static hm::download::DownloadManager downloads;
  static const hm::http::Router app = hm::create_app({paths, chats, index, engine, downloads});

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
  hm::http::loopback_host(parser.get()[bhttp::field::host], 8000);
  if (!parser.is_done()) return 0;

  auto req = parser.release();
  auto target = req.target();
  auto qpos = target.find('?');
  hm::http::Request request;
  const hm::http::Route* route = nullptr;
  std::vector<hm::http::verb> allowed;
  auto match = app.find(req.method(), target.substr(0, qpos), route, request.path_params, allowed);
  if (qpos != std::string_view::npos) {
    if (auto parsed = boost::urls::parse_origin_form(target)) {
      for (auto p : parsed->params()) request.query.emplace(p.key, p.value);
    }
  }
  if (match != hm::http::Router::Match::found || !route->validate_body) return 0;
  for (const auto& f : req) request.headers[hm::text::lower(f.name_string())] = std::string(f.value());
  // Reach the validation of the record whatever the mutations did to the type.
  request.headers.try_emplace("content-type", "application/json");
  request.body = std::move(req.body());
  hm::schema::Problems problems;
  try {
    hm::http::check_body(*route, request, problems);
  } catch (const hm::http::BodyTooComplex&) {
  }
  return 0;
}
