#pragma once
// llama.cpp's process-wide side, shared by the chat and the embedding model: ggml's
// back-end modules, set up on the first model load and never before; model files
// loaded onto the devices; llama.cpp's error lines, kept per thread so that a
// failure can say why; the engine's log. llama.cpp's own log output is switched
// off. Any thread may call these.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <llama.h>
#include <spdlog/logger.h>

#include "config.hpp"

namespace hm::llm {

// How the engine runs its models.
struct EngineOptions {
  int n_gpu_layers = -1;     // layers offloaded to a GPU; -1: all of them
  int n_threads = 0;         // threads for generation and embedding; 0: threads_for()'s choice
  bool log_prompts = false;  // log each prompt and where the engine's time goes

  static EngineOptions from(const config::Config& config) {
    return {config.n_gpu_layers, config.n_threads, config.log_prompts};
  }
};

// The log of every part of the engine ("hollowmere_ai.llm.engine").
std::shared_ptr<spdlog::logger> engine_log();

// Loads ggml's back-end modules from beside libggml (never from the working
// directory) and initialises llama.cpp, once per process; logs "Inference devices:
// <name> (<description>), ..." (or "none").
void ensure_backend();

// Checks the file (check_gguf), sets the back-ends up, and loads the model with
// `n_gpu_layers` layers offloaded (-1: all); logs "Model layers (GPU layers setting <n>):
// 25 layers on Vulkan0, 1 on CPU". Throws hm::Error of the damaged_file kind naming
// the file and why (check_gguf's reason, or llama.cpp's, which may also be a lack of
// memory). The caller frees the model.
llama_model* load_model(const std::filesystem::path& path, int n_gpu_layers);

// Physical cores available to this process.
int physical_cores();

// Threads for generation and embedding: options.n_threads when it is positive, else
// physical_cores(). llama.cpp's threads meet at a spinning barrier after each step
// of a model, so threads that have to wait for a CPU cost far more than they add: a
// machine kept busy with other work runs better with fewer.
int threads_for(const EngineOptions& options);

// Compute threads kept from one decode to the next, as llama.cpp's own tools keep
// them. Without them ggml's CPU back-end (built without OpenMP) starts and joins its
// threads for every decode, which costs a token of a small model a few per cent.
// The threads sleep as soon as a decode is done instead of spinning for the next:
// while a reply is generated, the threads that carry each token to the client then
// find a free core between two decodes, instead of taking the core of the thread
// that starts the next one, and an engine at rest keeps no core busy.
class ComputePool {
 public:
  // A pool for the context's thread count, attached to `ctx`; null when the CPU
  // back-end offers none. The context keeps a hold on the pool until it is freed,
  // even once detached: it must outlive the context.
  static std::unique_ptr<ComputePool> attach(llama_context* ctx);
  ~ComputePool();
  ComputePool(const ComputePool&) = delete;
  ComputePool& operator=(const ComputePool&) = delete;

 private:
  using FreeFn = void (*)(ggml_threadpool_t);
  ComputePool(FreeFn free, ggml_threadpool_t pool) : free_(free), pool_(pool) {}

  FreeFn free_;
  ggml_threadpool_t pool_;
};

// llama.cpp's last error line on this thread: forget it before a call, then take
// it (or `fallback` when llama.cpp gave none) when the call failed.
void clear_last_error();
std::string last_error_or(std::string_view fallback);

}  // namespace hm::llm
