#pragma once
#include "http/router.hpp"

namespace hm::api {

// The `kb` family (prefix /api/kb, tag "knowledge-base"), in this order:
//   GET    /api/kb/sources                       (to come)
//   POST   /api/kb/reference/add                 (to come)
//   DELETE /api/kb/reference                     (to come)
//   POST   /api/kb/zim/download                  "Download a ZIM"
//   GET    /api/kb/zim/download/{zim_id}/stream  "Stream ZIM download progress"
//   GET    /api/kb/search                        (to come)
// Both ZIM routes answer 404 "Unknown ZIM id" for an id the ZIM catalog lacks,
// before any listing is fetched or anything is streamed.
void register_kb(http::Router& router);

}  // namespace hm::api
