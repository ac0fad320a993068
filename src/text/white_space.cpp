/*
 * Walks UTF-8 text one code point at a time and stops at the first one that is not white space;
 * trimming repeats this from the back and returns a view into the caller's buffer.
 */
#include "text/white_space.hpp"

#include <cstdint>

#include "text/utf8.hpp"

namespace hm::text {

bool is_blank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    const size_t len = decode_utf8(text, i, cp);
    if (len == 0 || !is_white_space(cp)) return false;
    i += len;
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end) {
    uint32_t cp = 0;
    const size_t n = decode_utf8(text, begin, cp);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  while (end > begin) {
    // Back to the lead byte of the last sequence.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    uint32_t cp = 0;
    const size_t n = decode_utf8(text, start, cp);
    // In "a \x80" the walk back lands on the space, whose one byte does not reach `end`, so
    // nothing is trimmed.
    if (n == 0 || start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace hm::text
