/*
 * Holds the model list as constant data and answers lookups by id, download addresses and local
 * file paths from it. The list and its id index are function-local statics, built on first use;
 * the index refers into the list, so the list must neither move nor change afterwards. get_model
 * hands out pointers into that same list, while get_catalog copies it. The address and path
 * helpers use only the entry they are given and their other argument.
 */
#include "llm/catalog.hpp"

#include <cstdint>
#include <unordered_map>

#include "config.hpp"

namespace hm::llm {
namespace {

// Decimal units, 64-bit because the larger sizes need it: 4900 * kMB is 4,900,000,000, beyond a
// 32-bit integer.
constexpr int64_t kMB = 1'000'000;
constexpr int64_t kGB = 1'000'000'000;

// Initialisation of the static is thread-safe, and its elements keep their addresses until the
// process exits. Ids must be unique, since the index keeps one entry per id.
const std::vector<schema::CatalogModel>& catalog() {
  static const std::vector<schema::CatalogModel> models = {
      {.id = "qwen2.5-0.5b-instruct", .name = "Qwen2.5 0.5B Instruct",
       .description = "Tiny and fast. Good for low-end machines and quick tests.",
       .type = "chat", .parameters = "0.5B", .quantization = "Q4_K_M",
       .size_bytes = 400 * kMB, .context_length = 32768,
       .repo = "tallowmark/Qwen2.5-0.5B-Instruct-GGUF", .filename = "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf",
       .license = "Apache-2.0", .recommended = false},
      {.id = "gemma-2-2b-it", .name = "Gemma 2 2B Instruct",
       .description = "Small, capable, and efficient on modest hardware.",
       .type = "chat", .parameters = "2B", .quantization = "Q4_K_M",
       .size_bytes = 1600 * kMB, .context_length = 8192,
       .repo = "tallowmark/gemma-2-2b-it-GGUF", .filename = "gemma-2-2b-it-Q4_K_M.gguf",
       .license = "Gemma", .recommended = false},
      {.id = "llama-3.2-3b-instruct", .name = "Llama 3.2 3B Instruct",
       .description = "Recommended default. Strong all-round quality for most machines.",
       .type = "chat", .parameters = "3B", .quantization = "Q4_K_M",
       .size_bytes = 2 * kGB, .context_length = 8192,
       .repo = "tallowmark/Llama-3.2-3B-Instruct-GGUF", .filename = "Llama-3.2-3B-Instruct-Q4_K_M.gguf",
       .license = "Llama-3.2-Community", .recommended = true},
      {.id = "qwen2.5-3b-instruct", .name = "Qwen2.5 3B Instruct",
       .description = "Strong multilingual 3B alternative to the default.",
       .type = "chat", .parameters = "3B", .quantization = "Q4_K_M",
       .size_bytes = 1900 * kMB, .context_length = 32768,
       .repo = "tallowmark/Qwen2.5-3B-Instruct-GGUF", .filename = "Qwen2.5-3B-Instruct-Q4_K_M.gguf",
       .license = "Qwen", .recommended = false},
      {.id = "phi-3.5-mini-instruct", .name = "Phi-3.5 Mini Instruct",
       .description = "Microsoft's compact reasoning-focused model.",
       .type = "chat", .parameters = "3.8B", .quantization = "Q4_K_M",
       .size_bytes = 2400 * kMB, .context_length = 131072,
       .repo = "tallowmark/Phi-3.5-mini-instruct-GGUF", .filename = "Phi-3.5-mini-instruct-Q4_K_M.gguf",
       .license = "MIT", .recommended = false},
      {.id = "qwen2.5-7b-instruct", .name = "Qwen2.5 7B Instruct",
       .description = "Larger, more capable. Best on 16 GB+ RAM.",
       .type = "chat", .parameters = "7B", .quantization = "Q4_K_M",
       .size_bytes = 4700 * kMB, .context_length = 32768,
       .repo = "tallowmark/Qwen2.5-7B-Instruct-GGUF", .filename = "Qwen2.5-7B-Instruct-Q4_K_M.gguf",
       .license = "Apache-2.0", .recommended = false},
      {.id = "llama-3.1-8b-instruct", .name = "Llama 3.1 8B Instruct",
       .description = "High quality general assistant. Best on 16 GB+ RAM.",
       .type = "chat", .parameters = "8B", .quantization = "Q4_K_M",
       .size_bytes = 4900 * kMB, .context_length = 131072,
       .repo = "tallowmark/Meta-Llama-3.1-8B-Instruct-GGUF", .filename = "Meta-Llama-3.1-8B-Instruct-Q4_K_M.gguf",
       .license = "Llama-3.1-Community", .recommended = false},
      {.id = std::string(kEmbeddingModelId), .name = "Nomic Embed Text v1.5",
       .description = "Embedding model for semantic search over your PDFs (auto-installed).",
       .type = "embedding", .parameters = "137M", .quantization = "Q4_K_M",
       .size_bytes = 84 * kMB, .context_length = 8192,
       .repo = "nomic-ai/nomic-embed-text-v1.5-GGUF", .filename = "nomic-embed-text-v1.5.Q4_K_M.gguf",
       .license = "Apache-2.0", .recommended = false},
  };
  return models;
}

// Both the keys and the values point into catalog(): a key is a view of the model's own id string,
// so a lookup by string_view needs no temporary string.
const std::unordered_map<std::string_view, const schema::CatalogModel*>& by_id() {
  static const auto map = [] {
    std::unordered_map<std::string_view, const schema::CatalogModel*> m;
    // This must iterate the reference from catalog(); over the copy from get_catalog() the views
    // and pointers would dangle. With a duplicate id, emplace keeps the first entry.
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

// Dereferences without a check, relying on the list entry whose id is built from
// kEmbeddingModelId; removing that entry would make this a null dereference.
const schema::CatalogModel& get_embedding_model() { return *get_model(kEmbeddingModelId); }

std::string download_url(const schema::CatalogModel& model, std::string_view hub_url) {
  // The default replaces only an empty address. With "hub//", repo "a/b" and filename "c.gguf",
  // the loop leaves "hub" and the result is "hub/a/b/resolve/main/c.gguf".
  std::string base(hub_url.empty() ? kDefaultHubUrl : hub_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + model.repo + "/resolve/main/" + model.filename;
}

// Only the filename tells models apart on disk, not the id or repo, so two entries with the same
// filename would share one file.
std::filesystem::path model_path(const schema::CatalogModel& model, const config::AppPaths& paths) {
  return paths.models / model.filename;
}

}  // namespace hm::llm
