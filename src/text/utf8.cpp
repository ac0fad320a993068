/*
 * Walks, decodes, encodes and repairs UTF-8. utf8_step judges one sequence at a time, and
 * decode_utf8 and sanitize_utf8 both build on its verdict, so the rules for valid bytes live in
 * one place.
 */
#include "text/utf8.hpp"

namespace hm::text {

// Requires i < s.size(). An invalid step covers the lead and the continuation bytes accepted so
// far, at least 1. The last flag tells that the input ended inside a sequence still valid up to
// there: E2 82 at the end gives {2, false, true}, E2 41 gives {1, false, false}.
Utf8Step utf8_step(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, true, false};
  size_t need;
  if (c >= 0xC2 && c <= 0xDF) need = 2;
  else if (c >= 0xE0 && c <= 0xEF) need = 3;
  else if (c >= 0xF0 && c <= 0xF4) need = 4;
  else return {1, false, false};
  // The second byte's range also excludes overlong forms, surrogates and code
  // points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  size_t have = 1;
  while (have < need && i + have < s.size()) {
    const auto t = static_cast<unsigned char>(s[i + have]);
    if (have == 1 ? (t < lo || t > hi) : (t < 0x80 || t > 0xBF)) break;
    ++have;
  }
  if (have == need) return {need, true, false};
  return {have, false, i + have == s.size()};
}

// Returns 0 on invalid input, so the caller must advance by itself.
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
  const auto step = utf8_step(s, i);
  if (!step.valid) {
    cp = 0xFFFD;
    return 0;
  }
  const auto c = static_cast<unsigned char>(s[i]);
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // For E2 82 AC: 0x2, then 0x82, then 0x20AC.
  uint32_t v = c & kLeadMask[step.length];
  for (size_t k = 1; k < step.length; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  cp = v;
  return step.length;
}

// Expects a valid code point; the value is not checked.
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
    const auto step = utf8_step(s, i);
    if (step.valid) out.append(s.substr(i, step.length));
    else append_utf8(out, 0xFFFD);
    // Length is at least 1, so the loop ends.
    i += step.length;
  }
  return out;
}

size_t count_code_points(std::string_view s) {
  size_t n = 0;
  // Counts bytes other than 10xxxxxx, which equals the code points when the text is valid UTF-8.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace hm::text
