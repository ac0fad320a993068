#pragma once
#include "http/router.hpp"

namespace hm::api {

// GET and PUT /api/settings.
void register_settings(http::Router& router);

}  // namespace hm::api
