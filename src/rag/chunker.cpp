#include "rag/chunker.hpp"

#include <algorithm>
#include <cstdint>

#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace hm::rag {
namespace {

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
      space = text::is_white_space(c);
    } else {
      uint32_t cp;
      len = text::decode_utf8(text, i, cp);
      if (len == 0) {
        len = 1;  // an invalid byte is part of a word
        space = false;
      } else {
        space = text::is_white_space(cp);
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
  const size_t target = static_cast<size_t>(std::max(1, target_words));
  const size_t step = static_cast<size_t>(std::max(1LL, static_cast<long long>(target) - overlap_words));

  // One pass: every word goes straight into the chunks that are open when it is
  // read (two with the default sizes), so no list of all words is kept.
  std::vector<std::string> chunks;
  size_t first_open = 0;  // chunks[first_open..] have fewer than `target` words
  size_t words = 0;
  size_t reserve = 0;     // size of the last completed chunk, a good guess for the next
  for_each_word(text, [&](size_t b, size_t e) {
    if (words % step == 0) {
      chunks.emplace_back().reserve(reserve);
    }
    const std::string_view word(text.data() + b, e - b);
    for (size_t c = first_open; c < chunks.size(); ++c) {
      if (!chunks[c].empty()) chunks[c] += ' ';
      chunks[c] += word;
    }
    ++words;
    // The chunk started at word (first_open * step) is full once it holds `target`.
    while (first_open < chunks.size() && words - first_open * step >= target) {
      reserve = chunks[first_open].size();
      ++first_open;
    }
  });

  // A chunk is only made while the one before it has not reached the last word.
  size_t keep = chunks.size();
  while (keep > 1 && (keep - 2) * step + target >= words) --keep;
  chunks.resize(keep);
  return chunks;
}

}  // namespace hm::rag
