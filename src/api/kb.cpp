#include "api/kb.hpp"

#include <thread>

#include "api/downloads.hpp"
#include "kb/zim.hpp"
#include "kb/zim_resolve.hpp"
#include "llm/downloader.hpp"
#include "schemas/kb.hpp"
#include "schemas/models.hpp"

namespace hm::api {
namespace {

constexpr const char* kTag = "knowledge-base";

void add_zim_download(http::Router& router) {
  router.add(http::verb::post, "/api/kb/zim/download", "Download a ZIM", kTag)
      .body<schema::ZimDownloadRequest>()
      .returns<schema::DownloadProgress>()
      .on_loop([](http::Request& r, http::Respond respond) {
        auto entry = kb::get_zim_entry(r.body_as<schema::ZimDownloadRequest>().zim_id);
        if (!entry) return respond(http::Reply::error(404, "Unknown ZIM id"));
        // The listing fetch may wait up to 15 s per network wait: it runs on a thread
        // of its own, and the loop goes on serving. The manager is safe to start from
        // that thread; a download of this id already running keeps its own address.
        std::thread([entry = std::move(*entry), respond] {
          http::Reply reply;
          try {
            auto url = kb::resolve_download_url(entry);
            reply = http::Reply::of(llm::download_manager().start(entry.id, url, kb::zim_path(entry.filename)));
          } catch (...) {
            reply = http::failure_reply("POST /api/kb/zim/download");
          }
          respond(std::move(reply));
        }).detach();
      });
}

void add_zim_download_stream(http::Router& router) {
  router.add(http::verb::get, "/api/kb/zim/download/{zim_id}/stream", "Stream ZIM download progress", kTag)
      .streams()
      .on_loop([](http::Request& r, http::Respond respond) {
        const auto& id = r.param("zim_id");
        if (!kb::get_zim_entry(id)) return respond(http::Reply::error(404, "Unknown ZIM id"));
        respond(http::Reply::stream(download_progress_stream(id)));
      });
}

}  // namespace

void register_kb(http::Router& router) {
  // Family order: sources, reference/add, reference delete, zim download, zim
  // stream, search. The routes marked "to come" are registered here, in place.
  // to come: GET /api/kb/sources ("List KB sources", blocking)
  // to come: POST /api/kb/reference/add ("Add reference folders", on the loop)
  // to come: DELETE /api/kb/reference ("Remove a reference folder", blocking)
  add_zim_download(router);
  add_zim_download_stream(router);
  // to come: GET /api/kb/search ("Debug: search the KB", blocking)
}

}  // namespace hm::api
