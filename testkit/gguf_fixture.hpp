#pragma once
// Writers of small GGUF model files with random weights, for tests and benchmarks:
//
// - a chat model of the `llama` (or `qwen2`) architecture with a byte-fallback
//   SentencePiece vocabulary (<unk>, <s>, </s>, the 256 byte tokens, a few word
//   pieces, <|im_start|> and <|im_end|> as control tokens) and a ChatML template;
// - an embedding model of the `nomic-bert` architecture: 768 outputs, mean pooling,
//   a WordPiece vocabulary.
//
// The weights are random, so the text a chat model writes is noise. A chat model
// can be made deterministic by letting one token always win (`winner`): an
// ordinary piece gives a reply of exactly max_tokens copies of it, "<|im_end|>"
// gives an empty reply.
//
// Files are streamed tensor by tensor, so the "real size" shapes (hundreds of MB)
// never sit in memory whole. Shared by the tests and tools/make_gguf.cpp.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace hm::test {

// The word piece that makes a biased chat model reply " hello hello ...".
inline constexpr const char* kHelloPiece = "\xE2\x96\x81hello";
inline constexpr const char* kEndOfTurn = "<|im_end|>";

struct ChatModelOptions {
  std::string arch = "llama";  // "llama", or "qwen2" (adds q/k/v biases)
  int n_embd = 64;
  int n_layer = 2;
  int n_head = 4;
  int n_head_kv = 2;
  int n_ff = 128;
  int context_length = 4096;
  float rope_freq_base = 10000.0f;
  int vocab_size = 0;           // 0: the fixed vocabulary alone; more: filler pieces up to this size
  bool f16 = false;             // matrices in F16 (norms and biases stay F32)
  bool tie_embeddings = false;  // no output matrix: the token embeddings serve as one
  bool with_template = true;    // tokenizer.chat_template (ChatML)
  std::optional<std::string> winner;  // a token text that wins every step
  // Appended to the vocabulary as they are; repeating a token makes a file that
  // llama.cpp must refuse.
  std::vector<std::string> extra_tokens;
  std::vector<std::string> extra_control_tokens;  // appended as control tokens
  uint32_t seed = 1;

  // The shape of Qwen2.5-0.5B-Instruct (494M parameters) in F16, about 1 GB.
  static ChatModelOptions qwen2_5_0_5b();
};

struct EmbeddingModelOptions {
  int n_layer = 1;
  int n_ff = 256;
  int n_head = 12;
  int context_length = 2048;
  int vocab_size = 0;  // 0: the fixed vocabulary alone
  bool f16 = true;
  uint32_t seed = 7;

  // The shape of nomic-embed-text-v1.5 (137M parameters) in F16.
  static EmbeddingModelOptions nomic_v1_5();
};

// Write the model to `path` (replacing it). Throw std::runtime_error on failure.
void write_chat_model(const std::filesystem::path& path, const ChatModelOptions& options = {});
void write_embedding_model(const std::filesystem::path& path, const EmbeddingModelOptions& options = {});

// The fixed vocabularies, in id order (tests look token ids up in them).
std::vector<std::string> chat_vocabulary();
std::vector<std::string> embedding_vocabulary();

}  // namespace hm::test
