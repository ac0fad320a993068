#pragma once
#include "api/services.hpp"
#include "http/router.hpp"

namespace hm::api {

// The conversation routes under /api/conversations: list, create, read, rename,
// delete.
void register_conversations(http::Router& router, const Services& services);

}  // namespace hm::api
