#pragma once
// Cuts the text of one document section into overlapping windows of words, each of
// which becomes one embedded chunk. Stateless; no logging.
#include <string>
#include <string_view>
#include <vector>

namespace hm::rag {

inline constexpr int kDefaultTargetWords = 400;
inline constexpr int kDefaultOverlapWords = 60;

// The chunks of `text`: windows of `target_words` words (maximal runs of text that
// is not white space, text/white_space.hpp) starting every
// max(1, target_words - overlap_words) words, each joined by single spaces, in text
// order. The last chunk ends with the last word; no text gives no chunks. A
// `target_words` below 1 counts as 1. Bytes that are not valid UTF-8 belong to
// words. Linear in the length of the text for the default sizes.
std::vector<std::string> chunk_text(std::string_view text, int target_words = kDefaultTargetWords,
                                    int overlap_words = kDefaultOverlapWords);

}  // namespace hm::rag
