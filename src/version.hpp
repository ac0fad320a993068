#pragma once
// The service's version, as the health route, the OpenAPI description, the start
// line and the packages give it.
#include <string_view>

namespace hm {

inline constexpr std::string_view kVersion = "0.1.0";

}  // namespace hm
