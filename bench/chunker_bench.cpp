// Throughput of the chunker on a 50 MB section of mixed text (ASCII words, accented
// and non-Latin words, punctuation, line breaks, tabs and no-break spaces).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "rag/chunker.hpp"

namespace {

// The text is built on the first call and kept in a function-local static, so later calls return
// the same string at no cost.
const std::string& fifty_megabytes() {
  static const std::string text = [] {
    const std::vector<std::string> words = {
        "water",  "boil",  "shelter", "fire",   "tinder",  "bandage", "splint", "the",     "and",
        "of",     "a",     "purify",  "filter", "ration",  "map",     "north",  "compass", "knot",
        "caf\xc3\xa9",     "na\xc3\xafve",      "\xd0\xb2\xd0\xbe\xd0\xb4\xd0\xb0",       "\xe6\xb0\xb4",
        "2024",   "(see",  "above).", "e.g.",   "first-aid"};
    const std::vector<std::string> gaps = {" ", " ", " ", " ", " ", "\n", "  ", "\t", "\xc2\xa0", ". ", "\n\n"};
    // The fixed seed makes every run chunk the same bytes, so results can be compared between
    // runs.
    std::mt19937 rng(42);
    std::string out;
    // The size is checked before a word and a gap are added. The longest pair is 9 + 2 bytes, so
    // the text ends at 50,000,010 bytes at most, within the reserve.
    out.reserve(50'000'000 + 64);
    while (out.size() < 50'000'000) {
      out += words[rng() % words.size()];
      out += gaps[rng() % gaps.size()];
    }
    return out;
  }();
  return text;
}

void BM_ChunkText(benchmark::State& state) {
  // Fetched before the loop, so building the text is not timed.
  const std::string& text = fifty_megabytes();
  size_t chunks = 0;
  for (auto _ : state) {
    auto result = hm::rag::chunk_text(text);
    chunks = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_ChunkText)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
