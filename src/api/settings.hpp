#pragma once
#include "api/services.hpp"
#include "http/router.hpp"

namespace hm::api {

// GET and PUT /api/settings.
void register_settings(http::Router& router, const Services& services);

}  // namespace hm::api
