/*
 * Builds event frames and wraps them as chunks of a chunked body.
 */
#include "http/sse.hpp"

#include <iterator>

#include <fmt/format.h>

#include "json/writer.hpp"

namespace hm::http {

std::string sse_frame(const boost::json::object& data) {
  std::string out = "data: ";
  out += json::write_event(data);
  out += "\n\n";
  return out;
}

void append_sse_chunk(std::string& out, const boost::json::object& data) {
  const std::string frame = sse_frame(data);
  // The size counts the frame alone, without either CRLF: 26 bytes give "1a".
  fmt::format_to(std::back_inserter(out), "{:x}\r\n", frame.size());
  out += frame;
  out += "\r\n";
}

}  // namespace hm::http
