#include "rag/chunker.hpp"

#include <algorithm>
#include <cstdint>

#include "json/utf8.hpp"

namespace hm::rag {
namespace {

struct Span {
  size_t begin;
  size_t end;
};

// Calls on_word(begin, end) for every word of `text`, in order, in one pass.
template <typename OnWord>
void for_each_word(std::string_view text, OnWord&& on_word) {
  const size_t n = text.size();
  size_t i = 0;
  size_t word_begin = 0;
  bool in_word = false;
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    bool space;
    if (c < 0x80) {
      space = is_white_space(c);
    } else {
      uint32_t cp;
      len = json::decode_utf8(text, i, cp);
      if (len == 0) {
        len = 1;  // an invalid byte is part of a word
        space = false;
      } else {
        space = is_white_space(cp);
      }
    }
    if (space) {
      if (in_word) on_word(word_begin, i);
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      word_begin = i;
    }
    i += len;
  }
  if (in_word) on_word(word_begin, n);
}

}  // namespace

std::vector<std::string> chunk_text(std::string_view text, int target_words, int overlap_words) {
  std::vector<Span> words;
  for_each_word(text, [&](size_t b, size_t e) { words.push_back({b, e}); });

  std::vector<std::string> chunks;
  if (words.empty()) return chunks;
  const size_t count = words.size();
  const long long target = std::max(1, target_words);
  const long long step = std::max(1LL, target - static_cast<long long>(overlap_words));

  for (size_t start = 0; start < count; start += static_cast<size_t>(step)) {
    const size_t stop = std::min(count, start + static_cast<size_t>(target));
    std::string chunk;
    size_t bytes = stop - start - 1;
    for (size_t w = start; w < stop; ++w) bytes += words[w].end - words[w].begin;
    chunk.reserve(bytes);
    for (size_t w = start; w < stop; ++w) {
      if (w != start) chunk += ' ';
      chunk.append(text.data() + words[w].begin, words[w].end - words[w].begin);
    }
    chunks.push_back(std::move(chunk));
    if (start + static_cast<size_t>(target) >= count) break;
  }
  return chunks;
}

}  // namespace hm::rag
