#pragma once
// The retriever: the knowledge-base passages a question is answered from.
//
// Two kinds of source are asked for up to k passages each, one after the other on
// the calling thread: the user's reference documents by vector similarity, then
// the installed ZIM archives by full-text search. The two lists are interleaved,
// cut to k and labelled "S1" to "Sn" on the records themselves. It never fails: a
// failing side is logged (logger "hollowmere_ai.rag.retriever") and adds nothing.
//
// The query embedding uses the engine, so while a reply streams a retrieval that
// has to embed waits for it.
#include <string>
#include <vector>

#include "index/knowledge_index.hpp"
#include "kb/zim.hpp"
#include "rag/embeddings.hpp"
#include "schemas/common.hpp"
#include "schemas/settings.hpp"

namespace hm::rag {

// At most settings.top_k_passages passages for `query` (used unchanged), labelled:
// reference chunks from `knowledge`, ZIM archives of services.paths.zims through
// `zims`. With k <= 0 or use_knowledge_base false: nothing, and no source is asked,
// nothing is embedded or loaded.
std::vector<schema::Source> retrieve(index::KnowledgeIndex& knowledge, kb::ZimArchives& zims,
                                     const EmbeddingServices& services, const std::string& query,
                                     const schema::Settings& settings);

// Whether retrieve() with these settings would embed the query, and so needs the
// engine: passages are asked for from the knowledge base, reference chunks are
// stored, and the embedding model file is installed. Never fails (false when the
// database cannot say; retrieve() then logs the failure).
bool retrieval_embeds(index::KnowledgeIndex& knowledge, const config::AppPaths& paths,
                      const schema::Settings& settings);

namespace detail {

// Up to k reference passages, nearest first, unlabelled: origin "reference", the
// file name of the stored path as title, "page N" as locator, the first 400 code
// points of the chunk as snippet. Nothing when no chunk is stored or the embedding
// model file is missing (so nothing is downloaded, and nothing is loaded when no
// chunk is stored). Any failure logs "Reference retrieval failed" with its trace
// and gives nothing.
std::vector<schema::Source> retrieve_documents(index::KnowledgeIndex& knowledge, const EmbeddingServices& services,
                                               const std::string& query, int k);

// a[0], b[0], a[1], b[1], ... stopping after the first position at which k or more
// are merged, then cut to k. When one list runs out the rest of the other follows.
std::vector<schema::Source> interleave(std::vector<schema::Source> a, std::vector<schema::Source> b, int k);

}  // namespace detail

}  // namespace hm::rag
