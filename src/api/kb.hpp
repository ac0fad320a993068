#pragma once
#include "api/services.hpp"
#include "http/router.hpp"

namespace hm::api {

// The `kb` family (prefix /api/kb, tag "knowledge-base"), in this order:
//   GET    /api/kb/sources                       "List KB sources": the snapshot
//          (vector store flag, embedding file test, references, installed ZIMs,
//          ZIM catalog), built afresh on every request
//   POST   /api/kb/reference/add                 "Add reference folders": answers
//          at once with the ingestion event stream (schema::IngestEvent); the
//          folders are looked at on its first pull, and when none is an existing
//          folder the one event is {"type": "error", "error": "No valid folders
//          provided"}
//   DELETE /api/kb/reference?path=               "Remove a reference folder":
//          the path exactly as received; {"deleted": path} whether or not it was
//          registered; nothing on disk is touched
//   POST   /api/kb/zim/download                  "Download a ZIM"
//   GET    /api/kb/zim/download/{zim_id}/stream  "Stream ZIM download progress"
//   GET    /api/kb/search?q=                     "Debug: search the KB": the
//          labelled passages the chat route would retrieve with the stored settings
// Both ZIM routes answer 404 "Unknown ZIM id" for an id the ZIM catalog lacks,
// before any listing is fetched or anything is streamed.
void register_kb(http::Router& router, const Services& services);

}  // namespace hm::api
