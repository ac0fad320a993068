#pragma once
// The `models` route family (prefix /api/models, tag "models"): the catalog with
// each model's state, loading a downloaded model as the chat model, deleting a
// model file, and the download routes.
#include "api/services.hpp"
#include "http/router.hpp"

namespace hm::api {

// Registers, in this order, all as blocking handlers except the download routes:
//   GET    /api/models             "List models"
//   POST   /api/models/download    and its progress stream (add_model_download_routes)
//   POST   /api/models/load        "Load a model"
//   DELETE /api/models/{model_id}  "Delete a model"
void register_models(http::Router& router, const Services& services);

}  // namespace hm::api
