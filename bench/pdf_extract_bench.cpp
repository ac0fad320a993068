// Time to extract the page texts of real PDFs with extract_pages. The files come
// from HM_PDF_BENCH_FILES (paths separated by ":"); bench/pdf_extract_bench.sh picks
// them and times pdftotext on the same files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kb/pdf.hpp"

namespace {

size_t count_words(const std::string& text) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string word; in >> word;) ++n;
  return n;
}

void BM_ExtractPages(benchmark::State& state, const std::filesystem::path& file) {
  size_t pages = 0, words = 0;
  for (auto _ : state) {
    auto texts = hm::kb::extract_pages(file);
    pages = texts.size();
    benchmark::DoNotOptimize(texts);
    state.PauseTiming();
    words = 0;
    for (const auto& t : texts) words += count_words(t);
    state.ResumeTiming();
  }
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["words"] = static_cast<double>(words);
  state.counters["pages_per_s"] =
      benchmark::Counter(static_cast<double>(pages) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  const char* files = std::getenv("HM_PDF_BENCH_FILES");
  if (!files || !*files) {
    std::cerr << "set HM_PDF_BENCH_FILES to PDF paths separated by ':' (see bench/pdf_extract_bench.sh)\n";
    return 2;
  }
  std::stringstream list(files);
  for (std::string path; std::getline(list, path, ':');) {
    if (path.empty()) continue;
    const std::filesystem::path file(path);
    benchmark::RegisterBenchmark(("BM_ExtractPages/" + file.filename().string()).c_str(), BM_ExtractPages, file)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
