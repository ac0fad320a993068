#include "rag/chunker.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace hm::rag {

std::vector<std::string> chunk_text(std::string_view text, int target_words, int overlap_words) {
  Chunker chunker(target_words, overlap_words);
  chunker.feed(text);
  chunker.finish();
  return chunker.take();
}

Chunker::Chunker(int target_words, int overlap_words)
    : target_(static_cast<size_t>(std::max(1, target_words))),
      step_(static_cast<size_t>(std::max(1LL, static_cast<long long>(target_) - overlap_words))) {}

void Chunker::feed(std::string_view piece) {
  if (carry_.empty()) return scan(piece, false);
  // The carried bytes are read again together with what follows them.
  std::string joined = std::move(carry_);
  carry_.clear();
  joined += piece;
  scan(joined, false);
}

// One pass over `s`, deciding for each position exactly as a pass over the whole
// text would: a sequence that the end of `s` cuts short waits for the next piece,
// unless this is the last one, where its bytes are invalid and belong to a word.
void Chunker::scan(std::string_view s, bool last) {
  size_t end = s.size();
  size_t word_begin = 0;  // where the word being read begins in `s` (0: in an earlier piece)
  for (size_t i = 0; i < end;) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    bool space;
    if (c < 0x80) {
      space = text::is_white_space(c);
    } else {
      uint32_t cp;
      len = text::decode_utf8(s, i, cp);
      if (len == 0 && !last && text::utf8_step(s, i).truncated) {
        carry_.assign(s.substr(i));
        end = i;
        break;
      }
      space = len != 0 && text::is_white_space(cp);
      len = std::max<size_t>(len, 1);  // an invalid byte is part of a word
    }
    if (space) {
      if (in_word_) {
        add_word(word_, s.substr(word_begin, i - word_begin));
        word_.clear();
        in_word_ = false;
      }
    } else if (!in_word_) {
      in_word_ = true;
      word_begin = i;
    } else if (word_.size() + (i - word_begin) + len > kMaxWordBytes) {
      add_word(word_, s.substr(word_begin, i - word_begin));
      word_.clear();
      word_begin = i;
    }
    i += len;
  }
  if (in_word_) word_.append(s.substr(word_begin, end - word_begin));
}

void Chunker::add_word(std::string_view head, std::string_view tail) {
  if (words_ % step_ == 0) {
    open_.push_back({words_, {}});
    open_.back().text.reserve(reserve_);
  }
  for (auto& chunk : open_) {
    if (!chunk.text.empty()) chunk.text += ' ';
    chunk.text += head;
    chunk.text += tail;
  }
  ++words_;
  while (!open_.empty() && words_ - open_.front().first_word >= target_) {
    reserve_ = open_.front().text.size();
    done_.push_back(std::move(open_.front().text));
    open_.pop_front();
  }
}

void Chunker::finish() {
  if (!carry_.empty()) {
    const std::string rest = std::move(carry_);
    carry_.clear();
    scan(rest, true);
  }
  if (in_word_) {
    add_word(word_, {});
    std::string().swap(word_);
    in_word_ = false;
  }
  // A chunk is only made while the one before it has not reached the last word.
  for (auto& chunk : open_) {
    if (chunk.first_word != 0 && chunk.first_word - step_ + target_ >= words_) break;
    done_.push_back(std::move(chunk.text));
  }
  open_.clear();
}

std::vector<std::string> Chunker::take() {
  std::vector<std::string> out;
  out.swap(done_);
  return out;
}

}  // namespace hm::rag
