#pragma once
// The tokens of chat prompts, reusing those of the pieces a prompt shares with
// earlier prompts: a system prompt, the turns of a conversation so far, the
// template's fixed parts.
//
// llama.cpp first cuts a text at the spellings of its special tokens and then
// tokenizes the plain text between them one piece at a time. So a prompt cut right
// after a control token, where no special spelling straddles the cut, has the
// tokens of its pieces put together. Vocabularies for which that does not hold (a
// special token that strips the white space beside it, an end token added after
// the text, tokenizers other than SentencePiece and BPE) have every prompt
// tokenized whole.
//
// Not thread-safe: it belongs to one chat model.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <llama.h>

namespace hm::llm {

class PromptTokens {
 public:
  explicit PromptTokens(const llama_vocab* vocab);

  // The same tokens as tokenize(vocab, text, true) (llm/tokens.hpp), and the same
  // errors.
  std::vector<llama_token> tokenize(const std::string& text);

 private:
  // Where `text` may be cut: after a control token, with no special spelling across.
  std::vector<size_t> cuts(std::string_view text) const;
  // The tokens of one piece; the first piece carries the vocabulary's start token.
  const std::vector<llama_token>& piece(std::string_view text, bool first);

  const llama_vocab* vocab_;
  bool reuse_ = false;
  // Every spelling llama.cpp reads as one token, and whether it is a control token's.
  struct Special {
    std::string spelling;
    bool control;
  };
  std::vector<Special> special_;
  std::unordered_map<std::string, std::vector<llama_token>> known_;
};

}  // namespace hm::llm
