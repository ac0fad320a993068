#pragma once
// One llama.cpp batch of tokens, and the decode call that reads it.
#include <cstdint>
#include <string_view>

#include <llama.h>

namespace hm::llm {

// A llama_batch of at most `capacity` tokens, each in one sequence. The caller
// keeps every decode within the sizes its context allows (more than n_ubatch
// tokens in one embedding decode, or n_batch in a chat decode, aborts the process).
class Batch {
 public:
  explicit Batch(int32_t capacity);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void clear() { b_.n_tokens = 0; }
  // Throws std::logic_error when the batch is full.
  void add(llama_token t, llama_pos pos, llama_seq_id seq, bool output);
  int32_t size() const { return b_.n_tokens; }
  int32_t capacity() const { return capacity_; }
  const llama_batch& get() const { return b_; }

 private:
  llama_batch b_;
  const int32_t capacity_;
};

// llama_decode of `batch`; on failure throws an internal hm::Error("<what> failed
// (llama_decode returned <rc>): <llama.cpp's reason>").
void decode_or_throw(llama_context* ctx, const Batch& batch, std::string_view what);

}  // namespace hm::llm
