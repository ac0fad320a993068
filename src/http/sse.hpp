#pragma once
// Framing of server-sent events.
#include <string>

#include <boost/json/object.hpp>

namespace hm::http {

// One event carrying `data`: "data: " + `data` in the event JSON form
// (json/writer.hpp, one line of ASCII) + "\n\n".
std::string sse_frame(const boost::json::object& data);

// The event of `data` as one chunk of a chunked body, appended to `out`: its frame's
// length in lower-case hexadecimal, CRLF, the frame, CRLF (the bytes of Beast's
// make_chunk), so that several events can go out in one write.
void append_sse_chunk(std::string& out, const boost::json::object& data);

}  // namespace hm::http
