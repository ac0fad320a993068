/*
 * Converts between text and token ids through llama.cpp calls that fill a caller's buffer and
 * answer with a negated size when it is too small. Both tokenizing functions share run and differ
 * in whether start and end tokens may be added, while the token-to-text functions retry with a
 * larger buffer. Nothing is kept between calls.
 */
#include "llm/tokens.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "base/error.hpp"

namespace hm::llm {
namespace {

// Whether tokenizing with add_special is safe: llama.cpp aborts when the
// vocabulary asks for a start or end token that it does not have.
bool can_add_special(const llama_vocab* vocab) {
  const bool bos = llama_vocab_bos(vocab) != LLAMA_TOKEN_NULL;
  const bool eos = llama_vocab_eos(vocab) != LLAMA_TOKEN_NULL;
  const bool sep = llama_vocab_sep(vocab) != LLAMA_TOKEN_NULL;
  // This type needs both tokens whatever its add flags say; for the others, a missing token
  // matters only when its flag is set.
  if (llama_vocab_type(vocab) == LLAMA_VOCAB_TYPE_WPM) return bos && sep;
  if (llama_vocab_get_add_bos(vocab) && !bos) return false;
  if (llama_vocab_get_add_eos(vocab) && !eos) return false;
  if (llama_vocab_get_add_sep(vocab) && !sep) return false;
  return true;
}

std::vector<llama_token> run(const llama_vocab* vocab, std::string_view text, bool add_special, bool parse_special) {
  // The bound keeps the cast to int32_t below lossless.
  if (text.size() > static_cast<size_t>(INT32_MAX / 2)) throw Error::invalid_input("Text is too long to tokenize.");
  const auto len = static_cast<int32_t>(text.size());
  // Without a buffer this call only measures: a text of 7 tokens gives -7, so 7 slots are
  // allocated. INT32_MIN must be ruled out first, since negating it overflows.
  int32_t n = llama_tokenize(vocab, text.data(), len, nullptr, 0, add_special, parse_special);
  if (n == INT32_MIN) throw Error::invalid_input("Text is too long to tokenize.");
  if (n == 0) return {};
  std::vector<llama_token> tokens(static_cast<size_t>(n < 0 ? -n : n));
  n = llama_tokenize(vocab, text.data(), len, tokens.data(), static_cast<int32_t>(tokens.size()), add_special,
                     parse_special);
  if (n < 0) throw Error::internal("Tokenization failed.");
  tokens.resize(static_cast<size_t>(n));
  return tokens;
}

}  // namespace

std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool parse_special) {
  return run(vocab, text, can_add_special(vocab), parse_special);
}

std::vector<llama_token> tokenize_continuation(const llama_vocab* vocab, std::string_view text) {
  return run(vocab, text, false, true);
}

std::string token_bytes(const llama_vocab* vocab, llama_token t) {
  char buf[128];
  int32_t n = llama_token_to_piece(vocab, t, buf, sizeof buf, 0, false);
  // A 200-byte piece returns -200 instead, and the second call fills a string of that size.
  if (n >= 0) return std::string(buf, static_cast<size_t>(n));
  std::string s(static_cast<size_t>(-n), '\0');
  n = llama_token_to_piece(vocab, t, s.data(), static_cast<int32_t>(s.size()), 0, false);
  // Clamping turns a second failure into an empty string; a negative count would become a huge
  // size.
  s.resize(static_cast<size_t>(std::max<int32_t>(n, 0)));
  return s;
}

size_t longest_piece(const llama_vocab* vocab) {
  size_t longest = 0;
  std::string buf(256, '\0');
  const int32_t n = llama_vocab_n_tokens(vocab);
  for (llama_token t = 0; t < n; ++t) {
    int32_t len = llama_token_to_piece(vocab, t, buf.data(), static_cast<int32_t>(buf.size()), 0, true);
    if (len < 0) {
      // The buffer only grows, so after a 300-byte piece, later ones up to that length need a
      // single call.
      buf.resize(static_cast<size_t>(-len));
      len = llama_token_to_piece(vocab, t, buf.data(), static_cast<int32_t>(buf.size()), 0, true);
    }
    longest = std::max(longest, static_cast<size_t>(std::max<int32_t>(len, 0)));
  }
  return longest;
}

}  // namespace hm::llm
