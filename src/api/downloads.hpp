#pragma once
// The model download routes of the `models` family and the download-progress
// stream that both download-progress routes (models and ZIM archives) answer with.
#include <memory>
#include <string>
#include <string_view>

#include "api/services.hpp"
#include "http/router.hpp"

namespace hm::api {

// Registers, in this order, on the event loop:
//   POST /api/models/download                    "Start a download"
//   GET  /api/models/download/{model_id}/stream  "Stream download progress"
// Both answer 404 "Unknown model id" for an id the model catalog lacks.
void add_model_download_routes(http::Router& router, const Services& services);

// How the events of download_progress_stream follow each other, as the routes that
// answer with it describe their stream.
inline constexpr std::string_view kDownloadProgressOrder =
    "The download's progress at once, then every 0.25 s, until an event carries its record with the status "
    "completed, error or cancelled: that event is the last.";

// Every 0.25 s (the first at once), a schema::DownloadEvent: the download's record
// with all five members, or the placeholder {"model_id": id, "status": "pending"}
// while `downloads` has no record of the id.
// The stream ends after the first event that carries a terminal record. It keeps
// no state between polls, so a restarted download is followed from the next poll.
std::shared_ptr<http::TickSource> download_progress_stream(std::string download_id,
                                                           const download::DownloadManager& downloads);

}  // namespace hm::api
