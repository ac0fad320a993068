#pragma once
// Picking a reply's next token from the model's logits.
//
// Fast path. sample_token stands in for llama_sampler_sample with llama.cpp's
// sampler chain, of the llama.cpp that node-llama-cpp@3.21.1 pins
// (scripts/setup-llama.sh; both the prebuilt and the source form): it hands the
// chain only the tokens that can reach its top 40 instead of an entry for each of
// the vocabulary's. On the 151,936-token vocabulary of the Qwen2.5-0.5B-shaped bench
// model that took sampling from 0.34-0.5 ms to 0.12-0.13 ms a token (the engine's
// log in bench/chat_bench.sh, 127 tokens); on the same logits, 53 us against the
// whole chain's 325 us (bench/fast_paths.sh, "sample": 0.16x). Where equal logits
// leave the order of the top 40 to the chain's sort (two of them equal, or one left
// out equal to the lowest), it hands the chain every token that the sort's heap of
// the 40 highest takes in on its way through the vocabulary: the sort leaves the
// others where they are, so it keeps and orders the same 40, ties included (68 us
// against 309 us, "sample-ties"). A NaN logit counts as minus infinity, so the
// chain never gets one. tests/llm/sampling_test.cpp proves it picks the chain's
// token, draw after draw with the same seed: SampleToken.PicksWhatTheChainPicksFromEveryToken
// (vocabularies of 1 to 151,936 tokens, four temperatures, masked tokens),
// PicksWhatTheChainPicksAtTheEdges (ties at and above the 40th logit, fewer or
// exactly 40 tokens left unmasked, one dominant logit, a flat distribution, rising
// and falling logits, NaN) and GreedyTakesTheFirstOfEqualHighestLogits.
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
// accepted into the chain: what llama_sampler_sample picks (with any NaN logit as
// minus infinity), handing the chain only the tokens its first step (top-k, or the
// greedy maximum) can keep, or, where equal logits leave their order to the chain,
// the tokens its sort takes in (see above). `scratch` is reused between calls.
// Throws an internal hm::Error when no token can be picked.
llama_token sample_token(llama_sampler* chain, const float* logits, int32_t n_vocab,
                         std::vector<llama_token_data>& scratch);

}  // namespace hm::llm
