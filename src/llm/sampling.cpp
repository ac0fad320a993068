#include "llm/sampling.hpp"

#include <algorithm>
#include <cmath>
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
// Beyond this many tokens at the top-k floor, ties are many and the rough pass
// gives way to heap_entrants.
constexpr size_t kRoughLimit = 16 * kTopK;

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
// again. False, with `out` left unfinished, once more than `limit` tokens reach it:
// equal logits, which leave the order of the k highest to the chain's sort anyway.
bool rough_top_k(const float* logits, size_t n, size_t k, size_t limit, std::vector<llama_token_data>& out) {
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
    if (out.size() > limit) return false;
  }
  return true;
}

// Whether `kept`, the tokens whose logit reaches the k-th highest, have one order
// whatever else the vocabulary holds: no two of them are equal, and no token left
// out equals the lowest of them. Then any sort keeps and orders them alike.
bool ranks_alike(const std::vector<llama_token_data>& kept) {
  if (kept.size() > static_cast<size_t>(kTopK)) return false;  // equal at the k-th
  float sorted[kTopK];
  size_t n = 0;
  for (const auto& t : kept) sorted[n++] = t.logit;
  std::sort(sorted, sorted + n);
  return std::adjacent_find(sorted, sorted + n) == sorted + n;
}

// Appends to `out`, in vocabulary order, every token that a heap of the k highest
// logits takes in as it goes through the vocabulary in order: the first k, then each
// token whose logit is greater than the k-th highest before it. That heap is how
// std::partial_sort (the chain's top-k step) finds its k: a token it does not take
// in leaves the heap as it was, so the heap ends the same from these tokens as from
// all, equal logits included. A NaN among the first k is given as minus infinity;
// one after them is never taken in.
void heap_entrants(const float* logits, size_t n, size_t k, std::vector<llama_token_data>& out) {
  const size_t head = std::min(n, k);
  float kept[kTopK];  // the k highest so far, as a heap whose front is the lowest
  for (size_t i = 0; i < head; ++i) {
    kept[i] = std::isnan(logits[i]) ? -std::numeric_limits<float>::infinity() : logits[i];
    out.push_back({static_cast<llama_token>(i), kept[i], 0.0f});
  }
  if (n <= k) return;
  std::make_heap(kept, kept + k, std::greater<>());
  float floor = kept[0];
  for (size_t b = k; b < n; b += kBlock) {
    const size_t end = std::min(n, b + kBlock);
    if (!(block_max(logits + b, end - b) > floor)) continue;
    for (size_t i = b; i < end; ++i) {
      if (!(logits[i] > floor)) continue;
      out.push_back({static_cast<llama_token>(i), logits[i], 0.0f});
      std::pop_heap(kept, kept + k, std::greater<>());
      kept[k - 1] = logits[i];
      std::push_heap(kept, kept + k, std::greater<>());
      floor = kept[0];
    }
  }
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
// vocabulary order, when these have one order (ranks_alike): it keeps the same top
// kTopK (or greedy maximum) from these as from all. Where equal logits (or a NaN
// among the first kTopK) leave that order to the chain's sort, it gets the tokens its
// sort would take in (heap_entrants), which it orders as it orders all. The chain
// never gets a NaN: llama.cpp's random draw asserts on one (Windows builds keep
// assertions, and one ends the process). Either way it
// is spared building an entry for each of the vocabulary's tokens and looking at
// each in its sort.
llama_token sample_token(llama_sampler* chain, const float* logits, int32_t n_vocab,
                         std::vector<llama_token_data>& scratch) {
  const auto n = static_cast<size_t>(n_vocab);
  scratch.clear();
  bool alike = rough_top_k(logits, n, kTopK, kRoughLimit, scratch);
  if (alike && scratch.size() > kTopK) {
    std::vector<float> values(scratch.size());
    for (size_t i = 0; i < scratch.size(); ++i) values[i] = scratch[i].logit;
    std::nth_element(values.begin(), values.begin() + (kTopK - 1), values.end(), std::greater<>());
    const float floor = values[kTopK - 1];
    std::erase_if(scratch, [&](const llama_token_data& t) { return t.logit < floor; });
  }
  alike = alike && ranks_alike(scratch) &&
          std::none_of(logits, logits + std::min<size_t>(n, kTopK), [](float x) { return std::isnan(x); });
  if (!alike) {
    scratch.clear();
    heap_entrants(logits, n, kTopK, scratch);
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
