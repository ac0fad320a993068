#pragma once
// Cuts the text of one document section into overlapping windows of words, each of
// which becomes one embedded chunk. No logging.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace hm::rag {

inline constexpr int kDefaultTargetWords = 400;
inline constexpr int kDefaultOverlapWords = 60;
// The longest word: a longer run of text without white space (no prose has one; a
// file of binary junk may be nothing else) counts as words of at most this many
// bytes, cut where a character ends, so that a chunk's size stays bounded.
inline constexpr size_t kMaxWordBytes = size_t{64} << 10;

// The chunks of `text`: windows of `target_words` words (maximal runs of text that
// is not white space, text/white_space.hpp, cut every kMaxWordBytes) starting every
// max(1, target_words - overlap_words) words, each joined by single spaces, in text
// order. The last chunk ends with the last word; no text gives no chunks. A
// `target_words` below 1 counts as 1. Bytes that are not valid UTF-8 belong to
// words. Linear in the length of the text for the default sizes.
std::vector<std::string> chunk_text(std::string_view text, int target_words = kDefaultTargetWords,
                                    int overlap_words = kDefaultOverlapWords);

// chunk_text of a text that arrives in pieces: feeding the pieces in order and then
// calling finish() gives exactly the chunks of their concatenation, wherever the
// pieces split it (inside a word or a UTF-8 sequence too). A chunk can be taken as
// soon as its last word has been read, so the text is never held whole: a Chunker
// keeps the chunks not taken yet, the chunks still open (two with the default
// sizes), the word being read and at most three bytes of an unfinished sequence.
class Chunker {
 public:
  explicit Chunker(int target_words = kDefaultTargetWords, int overlap_words = kDefaultOverlapWords);

  // The next piece of the text. Not after finish().
  void feed(std::string_view piece);
  // The text has ended: what is still open becomes the last chunks.
  void finish();
  // The chunks completed since the last call, in text order.
  std::vector<std::string> take();

 private:
  struct Open {
    size_t first_word;
    std::string text;
  };

  void scan(std::string_view s, bool last);
  void add_word(std::string_view head, std::string_view tail);

  size_t target_;
  size_t step_;
  std::deque<Open> open_;
  std::vector<std::string> done_;
  size_t words_ = 0;
  size_t reserve_ = 0;  // size of the last completed chunk, a good guess for the next
  bool in_word_ = false;
  std::string word_;   // the start of the word being read, when an earlier piece began it
  std::string carry_;  // an unfinished UTF-8 sequence that ended the last piece
};

}  // namespace hm::rag
