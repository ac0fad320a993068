#pragma once
// UTF-8 decoding, encoding and repair, shared by every component that handles text.
#include <cstdint>
#include <string>
#include <string_view>

namespace hm::text {

// What lies at s[i]: a valid sequence of `length` bytes, or an invalid maximal
// subpart of `length` bytes (at least 1; one U+FFFD stands for it, as WHATWG and
// Python decoders do). `truncated`: the invalid subpart is a valid beginning cut
// off by the end of `s`, so more bytes could still complete it.
struct Utf8Step {
  size_t length = 1;
  bool valid = false;
  bool truncated = false;
};
Utf8Step utf8_step(std::string_view s, size_t i);

// Decodes the code point starting at s[i]. Returns its length in bytes, or 0 when
// the bytes there are not a valid UTF-8 sequence (cp is then U+FFFD).
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp);

void append_utf8(std::string& out, uint32_t cp);

// `s` with every invalid sequence replaced by U+FFFD (each maximal invalid
// subpart counts once, as WHATWG and Python decoders do).
std::string sanitize_utf8(std::string_view s);

// Number of code points in a valid UTF-8 text.
size_t count_code_points(std::string_view s);

}  // namespace hm::text
