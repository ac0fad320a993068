#pragma once
// Framing of server-sent events: "data: " + payload (event JSON form) + "\n\n".
#include <string>

#include <boost/json/object.hpp>

namespace hm::api {

std::string _sse(const boost::json::object& data);

}  // namespace hm::api
