#pragma once
// Cuts the text of one document section into overlapping windows of words, each of
// which becomes one embedded chunk. Stateless; no logging.
#include <string>
#include <string_view>
#include <vector>

namespace hm::rag {

inline constexpr int DEFAULT_TARGET_WORDS = 400;
inline constexpr int DEFAULT_OVERLAP_WORDS = 60;

// The white-space set used wherever the service trims text or splits it into words:
// U+0009..U+000D, U+0020, U+001C..U+001F, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000. U+200B and U+FEFF are not white space.
constexpr bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// The chunks of `text`: windows of `target_words` words (maximal runs of non-white
// space) starting every max(1, target_words - overlap_words) words, each joined by
// single spaces, in text order. The last chunk ends with the last word; no text gives
// no chunks. A `target_words` below 1 counts as 1. Bytes that are not valid UTF-8
// belong to words. Linear in the length of the text for the default sizes.
std::vector<std::string> chunk_text(std::string_view text, int target_words = DEFAULT_TARGET_WORDS,
                                    int overlap_words = DEFAULT_OVERLAP_WORDS);

}  // namespace hm::rag
