#include "llm/sampling.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include "base/error.hpp"

namespace hm::llm {
namespace {

constexpr int32_t kTopK = 40;
constexpr float kTopP = 0.95f;
constexpr float kMinP = 0.05f;

// Logits are looked at in blocks, each through its maximum first.
constexpr size_t kBlock = 64;

// The same as `x > m ? x : m` over the block, NaN and signed zeros included: SSE's
// maxps keeps its second operand unless the first is greater. GCC does not vectorise
// the select by itself, and the scan reads every logit of every token.
float block_max(const float* p, size_t len) {
  float m = -std::numeric_limits<float>::infinity();
  size_t i = 0;
#if defined(__SSE__)
  if (len >= 16) {
    __m128 lane[4];
    std::fill(lane, lane + 4, _mm_set1_ps(m));
    for (; i + 16 <= len; i += 16) {
      for (int j = 0; j < 4; ++j) lane[j] = _mm_max_ps(_mm_loadu_ps(p + i + 4 * j), lane[j]);
    }
    alignas(16) float lanes[16];
    for (int j = 0; j < 4; ++j) _mm_store_ps(lanes + 4 * j, lane[j]);
    for (float x : lanes) m = x > m ? x : m;
  }
#endif
  for (; i < len; ++i) m = p[i] > m ? p[i] : m;
  return m;
}

// Appends to `out`, in vocabulary order, the tokens whose logit reaches the k-th
// largest block maximum: at least k tokens (each block maximum is a different
// one), and all of the k highest. Only blocks whose maximum reaches it are read
// again.
void rough_top_k(const float* logits, size_t n, size_t k, std::vector<llama_token_data>& out) {
  const size_t blocks = (n + kBlock - 1) / kBlock;
  std::vector<float> maxima(blocks);
  for (size_t b = 0; b < blocks; ++b) maxima[b] = block_max(logits + b * kBlock, std::min(kBlock, n - b * kBlock));
  float floor = -std::numeric_limits<float>::infinity();
  if (blocks > k) {
    std::vector<float> order = maxima;
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k - 1), order.end(), std::greater<>());
    floor = order[k - 1];
  }
  for (size_t b = 0; b < blocks; ++b) {
    if (!(maxima[b] >= floor)) continue;
    for (size_t i = b * kBlock; i < std::min(n, (b + 1) * kBlock); ++i) {
      if (logits[i] >= floor) out.push_back({static_cast<llama_token>(i), logits[i], 0.0f});
    }
  }
}

// Whether the chain's top-k step, given only `kept` (the tokens whose logit reaches
// the k-th highest), keeps the tokens it keeps from every token, in the same order.
// It sorts with std::partial_sort, which orders equal logits by where they stand in
// its input: only when no two of the k are equal, and no token left out equals the
// lowest of them, is there one answer whatever else the input holds.
bool ranks_alike(const std::vector<llama_token_data>& kept) {
  if (kept.size() > static_cast<size_t>(kTopK)) return false;  // equal at the k-th
  float sorted[kTopK];
  size_t n = 0;
  for (const auto& t : kept) sorted[n++] = t.logit;
  std::sort(sorted, sorted + n);
  return std::adjacent_find(sorted, sorted + n) == sorted + n;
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

// The chain gets every token whose logit reaches the kTopK-th highest, in
// vocabulary order: it keeps the same top kTopK (or greedy maximum) from these as
// from all, and is spared building and sorting an entry for each of the
// vocabulary's tokens. Where equal logits leave the order of its top kTopK to its
// sort, it gets every token, as from llama_sampler_sample.
llama_token sample_token(llama_sampler* chain, const float* logits, int32_t n_vocab,
                         std::vector<llama_token_data>& scratch) {
  const auto n = static_cast<size_t>(n_vocab);
  scratch.clear();
  rough_top_k(logits, n, kTopK, scratch);
  if (scratch.size() > kTopK) {
    std::vector<float> values(scratch.size());
    for (size_t i = 0; i < scratch.size(); ++i) values[i] = scratch[i].logit;
    std::nth_element(values.begin(), values.begin() + (kTopK - 1), values.end(), std::greater<>());
    const float floor = values[kTopK - 1];
    std::erase_if(scratch, [&](const llama_token_data& t) { return t.logit < floor; });
  }
  if (scratch.size() < n && !ranks_alike(scratch)) {
    scratch.clear();
    for (size_t i = 0; i < n; ++i) scratch.push_back({static_cast<llama_token>(i), logits[i], 0.0f});
  }
  llama_token_data_array cur{scratch.data(), scratch.size(), -1, false};
  llama_sampler_apply(chain, &cur);
  if (cur.selected < 0 || static_cast<size_t>(cur.selected) >= cur.size) {
    throw Error::internal("Generating: the sampler chose no token.");
  }
  const llama_token t = cur.data[cur.selected].id;
  llama_sampler_accept(chain, t);
  return t;
}

}  // namespace hm::llm
