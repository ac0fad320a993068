/*
 * Wraps one JSON object as an event, which the blank line ends.
 */
#include "http/sse.hpp"

#include "json/writer.hpp"

namespace hm::http {

std::string sse_frame(const boost::json::object& data) {
  std::string out = "data: ";
  out += json::write_event(data);
  out += "\n\n";
  return out;
}

}  // namespace hm::http
