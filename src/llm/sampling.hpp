#pragma once
// Picking a reply's next token from the model's logits.
#include <cstdint>
#include <vector>

#include <llama.h>

namespace hm::llm {

// A sampler chain for `temperature`: greedy at 0 or below; otherwise top-k 40,
// top-p 0.95, min-p 0.05, the temperature, then a random draw from `seed`
// (LLAMA_DEFAULT_SEED: a fresh random seed, drawn again at each llama_sampler_reset).
// The caller frees it with llama_sampler_free.
llama_sampler* make_sampler(double temperature, uint32_t seed = LLAMA_DEFAULT_SEED);

// The token a chain from make_sampler picks from `logits` (n_vocab > 0 of them),
// accepted into the chain: what llama_sampler_sample picks, handing the chain only
// the tokens its first step (top-k, or the greedy maximum) can keep. `scratch` is
// reused between calls. Throws std::runtime_error when no token can be picked.
llama_token sample_token(llama_sampler* chain, const float* logits, int32_t n_vocab,
                         std::vector<llama_token_data>& scratch);

}  // namespace hm::llm
