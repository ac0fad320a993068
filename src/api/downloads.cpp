/*
 * Starts model downloads and streams their progress. The two routes are tied together only by the
 * model id: the first starts a download under it in the download manager, and the stream then
 * polls the manager for that id's record. Both check the id against the model catalog before they
 * answer.
 */
#include "api/downloads.hpp"

#include "base/error.hpp"
#include "llm/catalog.hpp"
#include "schemas/models.hpp"

namespace hm::api {
namespace {

using namespace std::chrono_literals;

class ProgressStream : public http::TickSource {
 public:
  ProgressStream(std::string id, const download::DownloadManager& downloads) : id_(std::move(id)), downloads_(downloads) {}

  // One look-up per event: the payload is one moment of the record, and whether the
  // stream ends is decided on what was sent, not on the record read again.
  Tick tick() override {
    auto record = downloads_.state(id_);
    // A missing record does not end the stream: a client that connects about a second before the
    // download starts gets some four pending events, then the record's own.
    if (!record) return Tick{schema::record_to_json(schema::DownloadPending{.model_id = id_}), false};
    return Tick{schema::record_to_json(*record), download::is_terminal(record->status)};
  }
  // Must agree with the 0.25 s that kDownloadProgressOrder promises.
  std::chrono::milliseconds interval() const override { return 250ms; }

 private:
  std::string id_;
  // Not owned: the manager has to outlive every stream that polls it.
  const download::DownloadManager& downloads_;
};

}  // namespace

std::shared_ptr<http::TickSource> download_progress_stream(std::string download_id,
                                                           const download::DownloadManager& downloads) {
  return std::make_shared<ProgressStream>(std::move(download_id), downloads);
}

void add_model_download_routes(http::Router& router, const Services& services) {
  router.add(http::verb::post, "/api/models/download", "Start a download", "models")
      .body<schema::DownloadRequest>()
      .returns<schema::DownloadProgress>()
      .on_loop([services](http::Request& r, http::Respond respond) {
        // The client names only an id; the address and the target path are both derived from the
        // catalog entry found here.
        const auto* model = llm::get_model(r.body_as<schema::DownloadRequest>().model_id);
        if (!model) throw Error::not_found("Unknown model id");
        respond(http::Reply::of(services.downloads.start(model->id, llm::download_url(*model, services.config.hub_url),
                                                         llm::model_path(*model, services.paths))));
      });

  router.add(http::verb::get, "/api/models/download/{model_id}/stream", "Stream download progress", "models")
      .streams<schema::DownloadEvent>(kDownloadProgressOrder)
      .on_loop([&downloads = services.downloads](http::Request& r, http::Respond respond) {
        const auto& id = r.param("model_id");
        // Without this check an unknown id would stream pending events without end, since no
        // record would ever turn up for it.
        if (!llm::get_model(id)) throw Error::not_found("Unknown model id");
        // The id is copied into the stream, which therefore does not depend on the request's
        // parameters.
        respond(http::Reply::stream(download_progress_stream(id, downloads)));
      });
}

}  // namespace hm::api
