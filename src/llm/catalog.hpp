#pragma once
// The fixed list of GGUF model files the service offers: seven chat models and one
// embedding model. Built once, read-only afterwards, so any thread may read it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "schemas/models.hpp"

namespace hm::llm {

inline constexpr std::string_view kEmbeddingModelId = "nomic-embed-text-v1.5";

// Base address of the model hub; a mirror (or a test server) can stand in for it.
inline constexpr std::string_view kDefaultHubUrl = "https://huggingface.co";

// All eight entries in catalog order, the embedding model last. A fresh copy.
std::vector<schema::CatalogModel> get_catalog();

// The entry whose id equals `model_id` exactly (case-sensitive, untrimmed), or
// nullptr. The pointer stays valid for the life of the process.
const schema::CatalogModel* get_model(std::string_view model_id);

// The entry with id kEmbeddingModelId; it always exists.
const schema::CatalogModel& get_embedding_model();

// "{hub}/{repo}/resolve/main/{filename}" on `hub_url` (empty: kDefaultHubUrl;
// trailing slashes dropped).
std::string download_url(const schema::CatalogModel& model, std::string_view hub_url);

// paths.models / filename. The model counts as installed when this file exists; a
// running download writes this path + ".part".
std::filesystem::path model_path(const schema::CatalogModel& model, const config::AppPaths& paths);

}  // namespace hm::llm
