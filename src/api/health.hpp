#pragma once
#include "api/services.hpp"
#include "http/router.hpp"

namespace hm::api {

// GET /api/health: status, version, data directory, resident chat model;
// answered on the event loop.
void register_health(http::Router& router, const Services& services);

}  // namespace hm::api
