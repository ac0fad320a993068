#include "llm/sampling.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace hm::llm {
namespace {

// What llama_sampler_sample does with a chain: an entry for every token, the whole
// chain applied, the choice accepted.
llama_token sample_all(llama_sampler* chain, const std::vector<float>& logits) {
  std::vector<llama_token_data> all;
  for (size_t i = 0; i < logits.size(); ++i) all.push_back({static_cast<llama_token>(i), logits[i], 0.0f});
  // Nothing is selected yet (-1) and the entries are not sorted by logit (false).
  llama_token_data_array cur{all.data(), all.size(), -1, false};
  llama_sampler_apply(chain, &cur);
  // Samplers may reorder or shorten the array, so selected is a position in it, not a token id.
  const llama_token t = cur.data[cur.selected].id;
  llama_sampler_accept(chain, t);
  return t;
}

struct Chains {
  explicit Chains(double temperature)
      : full(make_sampler(temperature, 1234)), picked(make_sampler(temperature, 1234)) {}
  ~Chains() {
    llama_sampler_free(full);
    llama_sampler_free(picked);
  }
  llama_sampler* full;
  llama_sampler* picked;
};

TEST(SampleToken, PicksWhatTheChainPicksFromEveryToken) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  for (const double temperature : {0.0, 0.2, 0.7, 1.5}) {
    for (const size_t n_vocab : {1u, 39u, 40u, 41u, 5000u, 151936u}) {
      Chains c(temperature);
      std::vector<llama_token_data> scratch;
      const int draws = n_vocab > 10000 ? 20 : 200;
      for (int draw = 0; draw < draws; ++draw) {
        std::vector<float> logits(n_vocab);
        for (auto& x : logits) x = normal(rng);
        // Skipped for small vocabularies: with one token, the mask would leave nothing to pick.
        if (n_vocab > 100) logits[rng() % n_vocab] = -INFINITY;  // a masked token
        ASSERT_EQ(sample_token(c.picked, logits.data(), static_cast<int32_t>(n_vocab), scratch),
                  sample_all(c.full, logits))
            << "temperature " << temperature << ", " << n_vocab << " tokens, draw " << draw;
      }
    }
  }
}

// Logits of the shapes that reach the pre-filter's edges: ties at the top-k floor
// and above it (coarse logits, as from a model with half-precision output), a
// vocabulary where fewer than k tokens or exactly k are not masked, one logit far
// above the rest, a flat distribution, logits that rise or fall along the
// vocabulary, and NaN, which the chain is given as minus infinity (its random draw
// asserts on a NaN). Each draw is compared with the whole
// chain over every token, same seed, for every temperature.
TEST(SampleToken, PicksWhatTheChainPicksAtTheEdges) {
  struct Shape {
    const char* name;
    size_t n_vocab;
    std::function<void(std::vector<float>&, std::mt19937&)> fill;
  };
  const std::vector<Shape> shapes = {
      {"coarse logits, many ties", 151936,
       [](std::vector<float>& l, std::mt19937& rng) {
         std::normal_distribution<float> normal(0.0f, 3.0f);
         for (auto& x : l) x = std::round(normal(rng) * 2.0f) / 2.0f;
       }},
      {"coarse logits, small vocabulary", 300,
       [](std::vector<float>& l, std::mt19937& rng) {
         for (auto& x : l) x = static_cast<float>(rng() % 4);
       }},
      {"three tokens not masked", 5000,
       [](std::vector<float>& l, std::mt19937& rng) {
         std::fill(l.begin(), l.end(), -INFINITY);
         for (int i = 0; i < 3; ++i) l[rng() % l.size()] = static_cast<float>(rng() % 100) / 10.0f;
       }},
      {"exactly forty tokens not masked, one block each", 64 * 40,
       [](std::vector<float>& l, std::mt19937& rng) {
         std::fill(l.begin(), l.end(), -INFINITY);
         for (size_t b = 0; b < 40; ++b) l[b * 64 + rng() % 64] = static_cast<float>(rng() % 1000) / 100.0f;
       }},
      {"one logit far above the rest", 151936,
       [](std::vector<float>& l, std::mt19937& rng) {
         std::normal_distribution<float> normal(0.0f, 1.0f);
         for (auto& x : l) x = normal(rng);
         l[rng() % l.size()] = 60.0f;
       }},
      {"flat", 4097, [](std::vector<float>& l, std::mt19937&) { std::fill(l.begin(), l.end(), 0.25f); }},
      // The bench model's shape: one winner, the rest equal but for rounding.
      {"one winner over many near-equal logits", 151936,
       [](std::vector<float>& l, std::mt19937& rng) {
         for (auto& x : l) x = 12.0f + static_cast<float>(rng() % 3) * 0.0009765625f;
         l[rng() % l.size()] = 30.0f;
       }},
      // Every token is greater than all before it, or none is.
      {"rising", 5000,
       [](std::vector<float>& l, std::mt19937& rng) {
         const float step = 0.5f + static_cast<float>(rng() % 4) * 0.25f;
         for (size_t i = 0; i < l.size(); ++i) l[i] = static_cast<float>(i / 2) * step / 100.0f;
       }},
      {"falling", 5000,
       [](std::vector<float>& l, std::mt19937&) {
         for (size_t i = 0; i < l.size(); ++i) l[i] = -static_cast<float>(i / 3) / 50.0f;
       }},
      {"the first forty masked", 4000,
       [](std::vector<float>& l, std::mt19937& rng) {
         for (auto& x : l) x = static_cast<float>(rng() % 8);
         std::fill(l.begin(), l.begin() + 40, -INFINITY);
       }},
      {"NaN among the first forty and after them", 3000,
       [](std::vector<float>& l, std::mt19937& rng) {
         for (auto& x : l) x = static_cast<float>(rng() % 16) / 4.0f;
         l[rng() % 40] = NAN;
         l[40 + rng() % 2000] = NAN;
       }},
      {"NaN after the first forty", 3000,
       [](std::vector<float>& l, std::mt19937& rng) {
         for (auto& x : l) x = static_cast<float>(rng() % 16) / 4.0f;
         for (int i = 0; i < 5; ++i) l[40 + rng() % 2000] = NAN;
       }},
  };
  std::mt19937 rng(11);
  for (const auto& shape : shapes) {
    for (const double temperature : {0.0, 0.2, 0.7, 1.5}) {
      Chains c(temperature);
      std::vector<llama_token_data> scratch;
      std::vector<float> logits(shape.n_vocab);
      for (int draw = 0; draw < 30; ++draw) {
        shape.fill(logits, rng);
        std::vector<float> numbers = logits;  // what the chain is given for NaN
        std::replace_if(numbers.begin(), numbers.end(), [](float x) { return std::isnan(x); }, -INFINITY);
        EXPECT_EQ(sample_token(c.picked, logits.data(), static_cast<int32_t>(shape.n_vocab), scratch),
                  sample_all(c.full, numbers))
            << shape.name << ", temperature " << temperature << ", draw " << draw;
      }
    }
  }
}

TEST(SampleToken, GreedyTakesTheFirstOfEqualHighestLogits) {
  std::vector<float> logits(1000, 0.0f);
  // First means lowest id, not first written: 300 must beat 700.
  logits[700] = 5.0f;
  logits[300] = 5.0f;
  logits[900] = 5.0f;
  Chains c(0.0);
  std::vector<llama_token_data> scratch;
  EXPECT_EQ(sample_token(c.picked, logits.data(), 1000, scratch), 300);
  // A flat distribution: every token ties at the top-k floor.
  std::vector<float> flat(1000, 1.0f);
  EXPECT_EQ(sample_token(c.picked, flat.data(), 1000, scratch), 0);
}

}  // namespace
}  // namespace hm::llm
