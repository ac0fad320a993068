/*
 * Token arrays are allocated once and refilled for each decode, and a failed decode becomes an
 * exception.
 */
#include "llm/batch.hpp"

#include <stdexcept>
#include <string>

#include "base/error.hpp"
#include "llm/backend.hpp"

namespace hm::llm {

// The 0 asks for token ids rather than embeddings; the 1 gives each token room for the single
// sequence id add() writes.
Batch::Batch(int32_t capacity) : b_(llama_batch_init(capacity, 0, 1)), capacity_(capacity) { b_.n_tokens = 0; }

Batch::~Batch() { llama_batch_free(b_); }

void Batch::add(llama_token t, llama_pos pos, llama_seq_id seq, bool output) {
  if (b_.n_tokens >= capacity_) throw std::logic_error("batch overflow");
  // clear() resets only the count, so every field of the slot must be overwritten here.
  const int32_t i = b_.n_tokens++;
  b_.token[i] = t;
  b_.pos[i] = pos;
  b_.n_seq_id[i] = 1;
  b_.seq_id[i][0] = seq;
  b_.logits[i] = output;
}

void decode_or_throw(llama_context* ctx, const Batch& batch, std::string_view what) {
  clear_last_error();
  const int32_t rc = llama_decode(ctx, batch.get());
  // Positive codes throw too, such as 1 when no memory slot fits the batch.
  if (rc != 0) {
    throw Error::internal(std::string(what) + " failed (llama_decode returned " + std::to_string(rc) + "): " +
                          last_error_or("no details"));
  }
}

}  // namespace hm::llm
