#pragma once
// Framing of server-sent events.
#include <string>

#include <boost/json/object.hpp>

namespace hm::http {

// One event carrying `data`: "data: " + `data` in the event JSON form
// (json/writer.hpp, one line of ASCII) + "\n\n".
std::string sse_frame(const boost::json::object& data);

}  // namespace hm::http
