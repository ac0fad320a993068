#pragma once
// The embedding service: texts to vectors with the catalog's embedding model
// (nomic-embed-text-v1.5) resident in the engine beside the chat model.
//
// The model expects a task prefix: stored passages are embedded as
// "search_document: <text>", questions as "search_query: <text>".
//
// The model file is fetched on first use when it is missing, through the download
// manager under the embedding entry's id, so that there is one writer per
// partial file, a resume after an interruption, the stall time-out and the checksum
// check, and the shell can follow the transfer on the model download progress
// stream of that id. It is loaded into the engine when no embedding model is
// resident.
//
// Thread safety: every function may be called from any worker thread at once;
// loads and embeddings are serialised by the engine lock.
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "download/manager.hpp"
#include "llm/engine.hpp"

namespace hm::rag {

inline constexpr std::string_view kQueryPrefix = "search_query: ";
inline constexpr std::string_view kDocPrefix = "search_document: ";

// What the embedding functions work with: the data-directory layout (the model
// file is paths.models / its catalog file name), the engine the model is loaded
// into, and the manager that fetches it. The objects outlive every call. With
// `turn`, the caller holds the engine already, and the engine is used under that
// turn instead of waiting for one.
struct EmbeddingServices {
  const config::AppPaths& paths;
  llm::LlmEngine& engine;
  download::DownloadManager& downloads;
  std::string hub_url;  // where a missing model is downloaded from (llm::download_url)
  const llm::EngineTurn* turn = nullptr;
};

// Whether the embedding model file exists (a partial file does not count). Looks at
// the file system only: never downloads or loads.
bool embedding_installed(const config::AppPaths& paths);

// After it returns the model file exists and the engine has an embedding model
// resident. When the file is missing, logs "Downloading embedding model
// nomic-embed-text-v1.5", downloads it and waits for the download to end. Throws
// hm::Error: unavailable with the download's own error message, cancelled when the
// download was cancelled (the service is stopping), or the load's failure
// (LlmEngine::load_embedding_model).
void ensure_embedding_ready(const EmbeddingServices& services);

// One vector per text, in order, each computed from kDocPrefix + text, in one
// engine call. Calls ensure_embedding_ready() first.
std::vector<std::vector<float>> embed_documents(const EmbeddingServices& services,
                                                const std::vector<std::string>& texts);

// The vector of kQueryPrefix + text. Calls ensure_embedding_ready() first.
std::vector<float> embed_query(const EmbeddingServices& services, const std::string& text);

// A short text that changes whenever the installed model file is replaced or
// changed (size, modification time, and a hash of its first and last MiB); empty
// when the file is missing. Vectors made under one fingerprint may be reused only
// while it stays the same.
std::string embedding_model_fingerprint(const config::AppPaths& paths);

}  // namespace hm::rag
