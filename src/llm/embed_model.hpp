#pragma once
// An embedding model loaded for the engine: the model, one context of 2048 tokens
// (context, batch and micro-batch alike) shared by up to 64 texts per decode, and
// the model's own pooling (mean when it names none). Not thread-safe: the engine
// lock serialises every use.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <llama.h>

#include "llm/backend.hpp"
#include "llm/decode_thread.hpp"

namespace hm::llm {

class EmbedModel {
 public:
  // Loads the file at `path`. Throws hm::Error naming the file and the reason: of
  // the damaged_file kind for a file that is no usable embedding model (as
  // load_model says, a ranking model, no embedding outputs), internal when the
  // context cannot be made (no memory for it).
  static std::unique_ptr<EmbedModel> load(const std::filesystem::path& path, const EngineOptions& options);
  ~EmbedModel();
  EmbedModel(const EmbedModel&) = delete;
  EmbedModel& operator=(const EmbedModel&) = delete;

  // One L2-normalised vector per text, in order; an empty text (no tokens) gives
  // the zero vector. A text longer than the model's limit is cut to it, keeping
  // its closing special token. The texts share as few decode calls as fit.
  // Throws an internal hm::Error on a llama.cpp failure.
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts);

 private:
  EmbedModel() = default;

  // Set once by load().
  llama_model* model_ = nullptr;
  llama_context* ctx_ = nullptr;
  DecodeThread decoder_;
  uint32_t n_ubatch_ = 0;
  uint32_t n_seq_max_ = 0;
  uint32_t max_tokens_ = 0;  // per text
  int32_t n_embd_ = 0;
};

}  // namespace hm::llm
