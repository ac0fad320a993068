#pragma once
// The two JSON forms the service writes.
//
// write_compact: plain route answers and the stored settings document. No blanks,
//   non-ASCII written as UTF-8, only '"', '\\' and control characters escaped.
// write_event: event payloads and the stored sources of messages. ", " and ": "
//   separators, every character outside U+0020..U+007E escaped as \uXXXX (surrogate
//   pairs above U+FFFF), so the result is one line of pure ASCII.
//
// Both keep object members in insertion order and write numbers with a fraction as
// the shortest text that reads back to the same double, always with a fraction part
// or exponent ("0.7", "1.0", "1e+16"). Strings must hold valid UTF-8; an invalid
// sequence is written as U+FFFD.
#include <string>

#include <boost/json/value.hpp>

namespace hm::json {

std::string write_compact(const boost::json::value& v);
std::string write_event(const boost::json::value& v);

}  // namespace hm::json
