#pragma once
#include "http/router.hpp"

namespace hm::api {

// GET /api/health: status, version, data directory, resident chat model.
void register_health(http::Router& router);

}  // namespace hm::api
