// Speed of the inference engine on real-size model shapes, in the units llama.cpp's
// own tools report, so bench/engine_bench.sh can set them side by side:
//
//   engine/prompt_512       prompt tokens per second (time to the first piece of a
//                           512-token prompt)
//   engine/generate_128     generated tokens per second (first piece to last of a
//                           128-token reply)
//   engine/embed_16_texts   tokens per second embedding 16 texts of ~400 words in
//                           one embed() call
//
// The model files come from the environment (HM_BENCH_CHAT_MODEL, a chat model whose
// output is biased so that every reply runs to its token limit; HM_BENCH_EMBED_MODEL),
// made by tools/make_gguf. A benchmark whose model is not given is skipped.
// `engine_bench --print-passages` prints the embedding benchmark's texts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "llm/engine.hpp"
#include "vocab_tokens.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// llama-bench sizes its context to each test (512 + 128 at most); the engine's
// context only needs to hold the longest of them.
constexpr int kChatCtx = 1024;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

std::string chatml(const std::string& user) {
  return "<|im_start|>user\n" + user + "<|im_end|>\n<|im_start|>assistant\n";
}

const char* const kWords[] = {"water", "fire",    "shelter", "rope",    "knot",
                              "radio", "battery", "wound",   "bandage", "storm"};

// A user message whose prompt is exactly `target` tokens; `variant` changes its
// first word, so no two runs share more than the template's opening tokens.
std::string prompt_of(const hm::bench::VocabTokens& tokens, int target, int variant) {
  std::string body(" ");
  body.append(kWords[variant % 10]).append(std::to_string(variant));
  while (tokens.count(chatml(body + " water"), true) <= target) body += " water";
  while (tokens.count(chatml(body), true) < target) body += "a";
  return body;
}

// ~400 words of survival prose, in words the test vocabulary splits into pieces
// like real text (about 1000 tokens).
std::string passage(int seed) {
  static const char* const parts[] = {"boil", "water", "filtering", "shelters", "knotted", "ropes", "radios",
                                      "batteries", "bandaged", "wounds", "storms", "firewood", "cleaned", "safely"};
  std::string s;
  for (int i = 0; i < 400; ++i) {
    s += parts[(i * 7 + seed * 3 + i / 5) % 14];
    s += (i % 12 == 11) ? ". " : " ";
  }
  return s;
}

void BM_Prompt(benchmark::State& state, std::string path) {
  auto& e = hm::llm::engine();
  e.load_chat_model("bench-chat", path, kChatCtx);
  const hm::bench::VocabTokens tokens(path);
  int variant = 0;
  for (auto _ : state) {
    const std::string user = prompt_of(tokens, 512, variant++);
    hm::schema::Settings s;
    s.max_tokens = 1;
    auto stream = e.stream_chat({{"user", user}}, s);
    const auto t0 = Clock::now();
    stream.next();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["tokens_per_second"] = benchmark::Counter(512.0 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Generate(benchmark::State& state, std::string path) {
  auto& e = hm::llm::engine();
  e.load_chat_model("bench-chat", path, kChatCtx);
  int pieces = 0;
  for (auto _ : state) {
    hm::schema::Settings s;
    s.max_tokens = 128;
    auto stream = e.stream_chat({{"user", "How do I boil water?"}}, s);
    if (!stream.next()) throw std::runtime_error("the model gave no reply");
    const auto t0 = Clock::now();
    int n = 0;
    while (stream.next()) ++n;
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    pieces += n;
  }
  state.counters["tokens_per_second"] = benchmark::Counter(pieces, benchmark::Counter::kIsRate);
}

void BM_Embed(benchmark::State& state, std::string path) {
  auto& e = hm::llm::engine();
  e.load_embedding_model(path);
  const hm::bench::VocabTokens tokens(path);
  std::vector<std::string> texts;
  int total = 0;
  for (int i = 0; i < 16; ++i) {
    texts.push_back(passage(i));
    total += std::min(tokens.count(texts.back(), false), 2048);
  }
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(e.embed(texts));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["tokens_per_call"] = total;
  state.counters["tokens_per_second"] =
      benchmark::Counter(static_cast<double>(total) * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  // The embedding benchmark's texts, one per line, for llama-embedding to read.
  if (argc == 2 && std::string(argv[1]) == "--print-passages") {
    for (int i = 0; i < 16; ++i) std::cout << passage(i) << "\n";
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (const char* chat = env("HM_BENCH_CHAT_MODEL")) {
    benchmark::RegisterBenchmark("engine/prompt_512", BM_Prompt, std::string(chat))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::RegisterBenchmark("engine/generate_128", BM_Generate, std::string(chat))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  if (const char* embed = env("HM_BENCH_EMBED_MODEL")) {
    benchmark::RegisterBenchmark("engine/embed_16_texts", BM_Embed, std::string(embed))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  if (!env("HM_BENCH_CHAT_MODEL") && !env("HM_BENCH_EMBED_MODEL")) {
    std::cerr << "set HM_BENCH_CHAT_MODEL and/or HM_BENCH_EMBED_MODEL (see bench/engine_bench.sh)\n";
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
