/*
 * Strict UTF-8 decoding, encoding, repair and counting over raw bytes. sanitize_utf8 walks its
 * input with decode_utf8, copies what that accepts unchanged and puts U+FFFD, through append_utf8,
 * for what it rejects. No state is kept between calls.
 */
#include "json/utf8.hpp"

namespace hm::json {

// Returns the sequence's length, or 0 with `cp` at U+FFFD when the bytes are invalid or cut short.
// `i` must be below s.size(): the first byte is read unchecked.
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  cp = 0xFFFD;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  uint32_t v;
  // The second byte's bounds narrow to shut out overlong forms (E0, F0), surrogates (ED) and
  // values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2; v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3; v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4; v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char t = b(i + k);
    if (k == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) return 0;
    // E2 82 AC: v goes 0x2, 0x82, 0x20AC.
    v = (v << 6) | (t & 0x3F);
  }
  cp = v;
  return len;
}

// `cp` is not checked: a surrogate would come out as three bytes that decode_utf8 rejects.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t len = decode_utf8(s, i, cp);
    if (len) {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    // Skip the maximal subpart: a lead byte followed by the continuation bytes
    // that were still valid for it.
    append_utf8(out, 0xFFFD);
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t want = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    // Starting at 1 passes the bad byte itself, so the outer loop always advances. E2 82 41 gives
    // one U+FFFD for two bytes, then "A".
    size_t k = 1;
    while (k < want && i + k < s.size()) {
      unsigned char t = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) break;
      ++k;
    }
    i += k;
  }
  return out;
}

// Counts the bytes that are not continuations: C3 A9 is 1. Exact only for valid UTF-8.
size_t count_code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace hm::json
