// Writes a GGUF model with random weights, for tests, benchmarks and trying the
// service without downloading a model.
//
//   make-gguf chat OUT.gguf [--real] [--hello | --end-of-turn | --winner TOKEN] [--no-template] [--seed N]
//   make-gguf embedding OUT.gguf [--real] [--seed N]
//   make-gguf quantize IN.gguf OUT.gguf     (Q4_K_M, the catalog's quantization)
//
// --real writes the shape of the catalog's smallest models in F16 (Qwen2.5-0.5B,
// about 1 GB; nomic-embed-text-v1.5, about 270 MB) instead of a tiny one.
#include <cstdlib>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include <llama.h>

#include "testkit/gguf_fixture.hpp"

namespace {

int usage() {
  std::cerr << "usage: make-gguf chat OUT [--real] [--hello | --end-of-turn | --winner TOKEN] [--no-template] "
               "[--seed N]\n"
               "       make-gguf embedding OUT [--real] [--seed N]\n"
               "       make-gguf quantize IN OUT\n";
  return 2;
}

// What llama-quantize does for "Q4_K_M", through the same library call.
int quantize(const std::string& in, const std::string& out) {
  llama_backend_init();
  llama_model_quantize_params p = llama_model_quantize_default_params();
  p.ftype = LLAMA_FTYPE_MOSTLY_Q4_K_M;
  const uint32_t failed = llama_model_quantize(in.c_str(), out.c_str(), &p);
  llama_backend_free();
  if (failed != 0) std::cerr << "make-gguf: quantizing " << in << " failed\n";
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 2) return usage();
  const std::string kind = args[0];
  if (kind == "quantize") return args.size() == 3 ? quantize(args[1], args[2]) : usage();
  const std::string out = args[1];
  bool real = false, no_template = false;
  std::optional<std::string> winner;
  std::optional<uint32_t> seed;
  for (size_t i = 2; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--real") {
      real = true;
    } else if (a == "--hello") {
      winner = hm::test::kHelloPiece;
    } else if (a == "--end-of-turn") {
      winner = hm::test::kEndOfTurn;
    } else if (a == "--winner" && i + 1 < args.size()) {
      winner = args[++i];
    } else if (a == "--no-template") {
      no_template = true;
    } else if (a == "--seed" && i + 1 < args.size()) {
      seed = static_cast<uint32_t>(std::strtoul(args[++i].c_str(), nullptr, 10));
    } else {
      return usage();
    }
  }
  try {
    if (kind == "chat") {
      auto o = real ? hm::test::ChatModelOptions::qwen2_5_0_5b() : hm::test::ChatModelOptions{};
      o.winner = winner;
      o.with_template = !no_template;
      if (seed) o.seed = *seed;
      hm::test::write_chat_model(out, o);
    } else if (kind == "embedding") {
      auto o = real ? hm::test::EmbeddingModelOptions::nomic_v1_5() : hm::test::EmbeddingModelOptions{};
      if (seed) o.seed = *seed;
      hm::test::write_embedding_model(out, o);
    } else {
      return usage();
    }
  } catch (const std::exception& e) {
    std::cerr << "make-gguf: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
