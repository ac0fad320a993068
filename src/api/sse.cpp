/*
 * Frames one JSON object as an event; the blank line ends it.
 */
#include "api/sse.hpp"

#include "json/writer.hpp"

namespace hm::api {

std::string _sse(const boost::json::object& data) {
  std::string out = "data: ";
  out += json::write_event(data);
  out += "\n\n";
  return out;
}

}  // namespace hm::api
