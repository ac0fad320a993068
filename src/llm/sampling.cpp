#include "llm/sampling.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace hm::llm {
namespace {

constexpr int32_t kTopK = 40;
constexpr float kTopP = 0.95f;
constexpr float kMinP = 0.05f;

// The k-th largest of the n values (the smallest when n <= k), in one pass.
float kth_largest(const float* v, size_t n, size_t k) {
  if (n <= k) return *std::min_element(v, v + n);
  std::vector<float> heap(v, v + k);  // a min-heap of the k largest so far
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  for (size_t i = k; i < n; ++i) {
    if (v[i] > heap.front()) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>());
      heap.back() = v[i];
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
  }
  return heap.front();
}

}  // namespace

llama_sampler* make_sampler(double temperature, uint32_t seed) {
  auto sp = llama_sampler_chain_default_params();
  sp.no_perf = true;
  llama_sampler* chain = llama_sampler_chain_init(sp);
  if (temperature <= 0) {
    llama_sampler_chain_add(chain, llama_sampler_init_greedy());
  } else {
    llama_sampler_chain_add(chain, llama_sampler_init_top_k(kTopK));
    llama_sampler_chain_add(chain, llama_sampler_init_top_p(kTopP, 1));
    llama_sampler_chain_add(chain, llama_sampler_init_min_p(kMinP, 1));
    llama_sampler_chain_add(chain, llama_sampler_init_temp(static_cast<float>(temperature)));
    llama_sampler_chain_add(chain, llama_sampler_init_dist(seed));
  }
  return chain;
}

// Every token whose logit reaches the kTopK-th highest, in vocabulary order: the
// chain keeps the same top kTopK (or greedy maximum) from these as from all, and
// is spared building and sorting an entry for each of the vocabulary's tokens.
llama_token sample_token(llama_sampler* chain, const float* logits, int32_t n_vocab,
                         std::vector<llama_token_data>& scratch) {
  const float floor = kth_largest(logits, static_cast<size_t>(n_vocab), kTopK);
  scratch.clear();
  for (int32_t i = 0; i < n_vocab; ++i) {
    if (logits[i] >= floor) scratch.push_back({i, logits[i], 0.0f});
  }
  llama_token_data_array cur{scratch.data(), scratch.size(), -1, false};
  llama_sampler_apply(chain, &cur);
  if (cur.selected < 0 || static_cast<size_t>(cur.selected) >= cur.size) {
    throw std::runtime_error("Generating: the sampler chose no token.");
  }
  const llama_token t = cur.data[cur.selected].id;
  llama_sampler_accept(chain, t);
  return t;
}

}  // namespace hm::llm
