#include "llm/catalog.hpp"

#include <cstdint>
#include <cstdlib>
#include <unordered_map>

#include "config.hpp"

namespace hm::llm {
namespace {

constexpr int64_t _MB = 1'000'000;
constexpr int64_t _GB = 1'000'000'000;

schema::CatalogModel entry(std::string id, std::string name, std::string description, std::string type,
                           std::string parameters, int64_t size_bytes, int context_length, std::string repo,
                           std::string filename, std::string license, bool recommended) {
  schema::CatalogModel m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.description = std::move(description);
  m.type = std::move(type);
  m.parameters = std::move(parameters);
  m.quantization = "Q4_K_M";
  m.size_bytes = size_bytes;
  m.context_length = context_length;
  m.repo = std::move(repo);
  m.filename = std::move(filename);
  m.license = std::move(license);
  m.recommended = recommended;
  return m;
}

const std::vector<schema::CatalogModel>& catalog() {
  static const std::vector<schema::CatalogModel> models = {
      entry("qwen2.5-0.5b-instruct", "Qwen2.5 0.5B Instruct",
            "Tiny and fast. Good for low-end machines and quick tests.", "chat", "0.5B", 400 * _MB, 32768,
            "tallowmark/Qwen2.5-0.5B-Instruct-GGUF", "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf", "Apache-2.0", false),
      entry("gemma-2-2b-it", "Gemma 2 2B Instruct", "Small, capable, and efficient on modest hardware.", "chat",
            "2B", 1600 * _MB, 8192, "tallowmark/gemma-2-2b-it-GGUF", "gemma-2-2b-it-Q4_K_M.gguf", "Gemma", false),
      entry("llama-3.2-3b-instruct", "Llama 3.2 3B Instruct",
            "Recommended default. Strong all-round quality for most machines.", "chat", "3B", 2 * _GB, 8192,
            "tallowmark/Llama-3.2-3B-Instruct-GGUF", "Llama-3.2-3B-Instruct-Q4_K_M.gguf", "Llama-3.2-Community",
            true),
      entry("qwen2.5-3b-instruct", "Qwen2.5 3B Instruct", "Strong multilingual 3B alternative to the default.",
            "chat", "3B", 1900 * _MB, 32768, "tallowmark/Qwen2.5-3B-Instruct-GGUF",
            "Qwen2.5-3B-Instruct-Q4_K_M.gguf", "Qwen", false),
      entry("phi-3.5-mini-instruct", "Phi-3.5 Mini Instruct", "Microsoft's compact reasoning-focused model.",
            "chat", "3.8B", 2400 * _MB, 131072, "tallowmark/Phi-3.5-mini-instruct-GGUF",
            "Phi-3.5-mini-instruct-Q4_K_M.gguf", "MIT", false),
      entry("qwen2.5-7b-instruct", "Qwen2.5 7B Instruct", "Larger, more capable. Best on 16 GB+ RAM.", "chat",
            "7B", 4700 * _MB, 32768, "tallowmark/Qwen2.5-7B-Instruct-GGUF", "Qwen2.5-7B-Instruct-Q4_K_M.gguf",
            "Apache-2.0", false),
      entry("llama-3.1-8b-instruct", "Llama 3.1 8B Instruct", "High quality general assistant. Best on 16 GB+ RAM.",
            "chat", "8B", 4900 * _MB, 131072, "tallowmark/Meta-Llama-3.1-8B-Instruct-GGUF",
            "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf", "Llama-3.1-Community", false),
      entry(std::string(EMBEDDING_MODEL_ID), "Nomic Embed Text v1.5",
            "Embedding model for semantic search over your PDFs (auto-installed).", "embedding", "137M", 84 * _MB,
            8192, "nomic-ai/nomic-embed-text-v1.5-GGUF", "nomic-embed-text-v1.5.Q4_K_M.gguf", "Apache-2.0", false),
  };
  return models;
}

const std::unordered_map<std::string_view, const schema::CatalogModel*>& by_id() {
  static const auto map = [] {
    std::unordered_map<std::string_view, const schema::CatalogModel*> m;
    for (const auto& model : catalog()) m.emplace(model.id, &model);
    return m;
  }();
  return map;
}

}  // namespace

std::vector<schema::CatalogModel> get_catalog() { return catalog(); }

const schema::CatalogModel* get_model(std::string_view model_id) {
  auto it = by_id().find(model_id);
  return it == by_id().end() ? nullptr : it->second;
}

const schema::CatalogModel& get_embedding_model() { return *get_model(EMBEDDING_MODEL_ID); }

std::string download_url(const schema::CatalogModel& model) {
  const char* env = std::getenv(std::string(HUB_URL_ENV).c_str());
  std::string base = env && *env ? std::string(env) : std::string(DEFAULT_HUB_URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + model.repo + "/resolve/main/" + model.filename;
}

std::filesystem::path model_path(const schema::CatalogModel& model) {
  return config::get_paths().models / model.filename;
}

}  // namespace hm::llm
