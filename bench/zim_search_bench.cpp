// Latency of a ZIM search over the archives of one folder, as the chat route runs it:
// every call lists the folder, checks that each archive kept open is still the same
// file, and reads the content of every hit (repeated calls meet kept clusters). The folder comes from HM_ZIM_BENCH_DIR; bench/zim_search_bench.sh fills it
// with tools/make-zim and compares with kiwix-search.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "kb/zim.hpp"

namespace {

const std::vector<std::string> kQueries = {
    "How do I purify water?",          // precise query finds plenty
    "snake bite bandage tourniquet",   // precise query finds few; per-term queries fill up
    "Is it on?",                        // no significant term: sent unchanged, finds nothing
    "xylophone quasar",                 // no match at all: every per-term query runs
};

void BM_Search(benchmark::State& state, const std::string& folder, const std::string& query) {
  const int k = static_cast<int>(state.range(0));
  size_t found = 0;
  static hm::kb::ZimArchives archives;  // kept open between searches, as the service keeps them
  for (auto _ : state) {
    auto passages = archives.search(folder, query, k);
    found = passages.size();
    benchmark::DoNotOptimize(passages);
  }
  state.counters["passages"] = static_cast<double>(found);
}

}  // namespace

int main(int argc, char** argv) {
  const char* folder = std::getenv("HM_ZIM_BENCH_DIR");
  if (!folder || !*folder) {
    std::cerr << "set HM_ZIM_BENCH_DIR to a folder of .zim archives (see bench/zim_search_bench.sh)\n";
    return 2;
  }
  for (size_t i = 0; i < kQueries.size(); ++i) {
    benchmark::RegisterBenchmark(("BM_Search/q" + std::to_string(i)).c_str(), BM_Search, std::string(folder),
                                 kQueries[i])
        ->Arg(5)
        ->Arg(10)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
