#pragma once
// Text to tokens and back, for the chat and the embedding model alike.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <llama.h>

namespace hm::llm {

// The tokens of `text`, with the vocabulary's start and end tokens when it has
// them (llama.cpp would abort when the vocabulary asks for one it lacks: then none
// is added). `parse_special` reads control-token spellings (<|im_end|>) as those
// tokens. Throws hm::Error: invalid_input when the text is too long for llama.cpp,
// internal when llama.cpp fails otherwise.
std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text, bool parse_special);

// The tokens of `text` alone, as they follow other tokens: no start or end token,
// control-token spellings read as those tokens.
std::vector<llama_token> tokenize_continuation(const llama_vocab* vocab, std::string_view text);

// The bytes of token `t` as text; control tokens (end of turn ...) give nothing.
std::string token_bytes(const llama_vocab* vocab, llama_token t);

// The longest text any token of the vocabulary stands for (control tokens included).
size_t longest_piece(const llama_vocab* vocab);

}  // namespace hm::llm
