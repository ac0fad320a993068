#include "llm/backend.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include <ggml-backend.h>

#include "base/error.hpp"
#include "config.hpp"
#include "llm/gguf_check.hpp"
#include "port/cpu.hpp"
#include "port/environment.hpp"

namespace hm::llm {
namespace {

// llama.cpp prints nothing; the last error line of each thread is kept so that a
// failed load can say why, and a load counts the layers placed on each device.
thread_local std::string t_last_error;
thread_local std::map<std::string, int> t_layers_by_device;

void count_layer(std::string_view line) {
  static constexpr std::string_view kAssigned = "assigned to device ";
  const auto at = line.find(kAssigned);
  if (line.find("load_tensors: layer") == std::string_view::npos || at == std::string_view::npos) return;
  const auto name = line.substr(at + kAssigned.size());
  ++t_layers_by_device[std::string(name.substr(0, name.find(',')))];
}

void quiet_log(ggml_log_level level, const char* text, void*) {
  if (!text) return;
  if (level == GGML_LOG_LEVEL_DEBUG) count_layer(text);
  if (level != GGML_LOG_LEVEL_ERROR) return;
  std::string line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  if (!line.empty()) t_last_error = std::move(line);
}

// ggml's back-ends (a CPU one per instruction-set level, and GPU ones) are modules
// that live beside libggml itself, wherever the dynamic loader found it: the
// dependency cache in a development build, lib/ in an installed tree. Only that
// directory is searched, never the working directory.
std::string backend_module_dir() {
  return port::path_to_utf8(port::module_dir_of(reinterpret_cast<const void*>(&ggml_backend_load_all_from_path)));
}

// "25 layers on Vulkan0, 1 on CPU", from the placement llama.cpp reported.
std::string layer_placement() {
  std::string out;
  for (const auto& [device, layers] : t_layers_by_device) {
    out += out.empty() ? std::to_string(layers) + (layers == 1 ? " layer on " : " layers on ")
                       : ", " + std::to_string(layers) + " on ";
    out += device;
  }
  return out.empty() ? "no layers reported" : out;
}

}  // namespace

std::shared_ptr<spdlog::logger> engine_log() {
  static const auto l = config::get_logger("hollowmere_ai.llm.engine");
  return l;
}

void ensure_backend() {
  static std::once_flag once;
  std::call_once(once, [] {
    llama_log_set(quiet_log, nullptr);
    const std::string dir = backend_module_dir();
    if (!dir.empty()) ggml_backend_load_all_from_path(dir.c_str());
    llama_backend_init();
    std::string devices;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
      ggml_backend_dev_t dev = ggml_backend_dev_get(i);
      if (!devices.empty()) devices += ", ";
      devices += std::string(ggml_backend_dev_name(dev)) + " (" + ggml_backend_dev_description(dev) + ")";
    }
    engine_log()->info("Inference devices: {}", devices.empty() ? "none" : devices);
  });
}

llama_model* load_model(const std::filesystem::path& path, int n_gpu_layers) {
  ensure_backend();
  check_gguf(path);
  llama_model_params params = llama_model_default_params();
  params.n_gpu_layers = n_gpu_layers;
  t_last_error.clear();
  t_layers_by_device.clear();
  // llama.cpp takes paths as UTF-8 on every platform.
  const std::string name = port::path_to_utf8(path);
  llama_model* model = llama_model_load_from_file(name.c_str(), params);
  if (!model) {
    // llama.cpp does not tell a damaged file from too little memory; its reason does.
    throw Error::damaged_file("Failed to load model from " + name + ": " +
                              last_error_or("llama.cpp could not read the file"));
  }
  engine_log()->info("Model layers (GPU layers setting {}): {}", params.n_gpu_layers, layer_placement());
  return model;
}

// Hyper-threads of one core share its arithmetic units, so more threads than cores
// only slow matrix work down.
int physical_cores() { return port::physical_cores(); }

int threads_for(const EngineOptions& options) {
  return options.n_threads > 0 ? options.n_threads : physical_cores();
}

std::unique_ptr<ComputePool> ComputePool::attach(llama_context* ctx) {
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  if (!cpu) return nullptr;
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(cpu);
  auto* make = reinterpret_cast<ggml_threadpool_t (*)(ggml_threadpool_params*)>(
      ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new"));
  auto* free = reinterpret_cast<FreeFn>(ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free"));
  if (!make || !free) return nullptr;
  ggml_threadpool_params params =
      ggml_threadpool_params_default(std::max(llama_n_threads(ctx), llama_n_threads_batch(ctx)));
  params.poll = 0;  // sleep at once
  ggml_threadpool_t pool = make(&params);
  if (!pool) return nullptr;
  llama_attach_threadpool(ctx, pool, pool);
  return std::unique_ptr<ComputePool>(new ComputePool(free, pool));
}

ComputePool::~ComputePool() { free_(pool_); }

void clear_last_error() { t_last_error.clear(); }

std::string last_error_or(std::string_view fallback) {
  std::string e = std::exchange(t_last_error, {});
  return e.empty() ? std::string(fallback) : e;
}

}  // namespace hm::llm
