#pragma once
// The one white-space rule of the service, used wherever it trims text, splits it
// into words or asks whether it says anything at all.
#include <string_view>

namespace hm::text {

// U+0009..U+000D, U+0020, U+001C..U+001F, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000. U+200B and U+FEFF are not white space.
constexpr bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether `text` is empty or holds nothing but white space. A byte that is not part
// of a valid UTF-8 sequence is not white space, so it makes the text non-blank.
bool is_blank(std::string_view text);

// `text` without its leading and trailing white space. Trimming stops at the first
// byte from either end that is not part of a valid UTF-8 sequence.
std::string_view trim_white_space(std::string_view text);

}  // namespace hm::text
