#pragma once
// What the route families work with: the configuration, the data-directory layout,
// the conversation and settings store, the knowledge index, the engine, the download
// manager and the ZIM archives kept open for searching. main builds one from the
// process-wide objects and hands it to every register_* function; tests build one
// over a temporary data directory. The objects referred to outlive every route
// table built from it.
#include "config.hpp"
#include "db/chat_store.hpp"
#include "download/manager.hpp"
#include "index/knowledge_index.hpp"
#include "kb/zim.hpp"
#include "llm/engine.hpp"
#include "rag/embeddings.hpp"

namespace hm::api {

struct Services {
  const config::Config& config;
  const config::AppPaths& paths;
  db::ChatStore& chats;
  index::KnowledgeIndex& index;
  llm::LlmEngine& engine;
  download::DownloadManager& downloads;
  kb::ZimArchives& zims;

  // The part of these that embedding text needs; with the engine's `turn` when the
  // caller holds it.
  rag::EmbeddingServices embedding(const llm::EngineTurn* turn = nullptr) const {
    return {paths, engine, downloads, config.hub_url, turn};
  }
};

}  // namespace hm::api
