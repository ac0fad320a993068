#include "rag/retriever.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "config.hpp"
#include "index/knowledge_index.hpp"
#include "kb/zim.hpp"
#include "rag/embeddings.hpp"
#include "text/utf8.hpp"

namespace hm::rag {
namespace {

// Counted in code points, so a snippet of valid UTF-8 can take up to 1600 bytes.
constexpr size_t kSnippetChars = 400;

std::shared_ptr<spdlog::logger> log() {
  static const auto l = config::get_logger("hollowmere_ai.rag.retriever");
  return l;
}

// The first `limit` code points of `text` (an invalid byte counts as one).
std::string first_chars(const std::string& text, size_t limit) {
  // i moves by whole code points, so the cut never splits one: with limit 2, a text starting with
  // a 2-byte and a 3-byte character is cut at byte 5.
  size_t i = 0;
  for (size_t n = 0; n < limit && i < text.size(); ++n) i += text::utf8_step(text, i).length;
  return text.substr(0, i);
}

}  // namespace

namespace detail {

std::vector<schema::Source> retrieve_documents(index::KnowledgeIndex& knowledge, const EmbeddingServices& services,
                                               const std::string& query, int k) {
  if (k <= 0) return {};
  try {
    if (knowledge.count_chunks() == 0 || !embedding_installed(services.paths)) return {};
    const auto hits = knowledge.search_chunks(embed_query(services, query), k);
    std::vector<schema::Source> out;
    out.reserve(hits.size());
    for (const auto& hit : hits) {
      out.push_back({.label = "",
                     .origin = "reference",
                     .title = std::filesystem::path(hit.source).filename().string(),
                     .locator = "page " + std::to_string(hit.page),
                     .snippet = first_chars(hit.text, kSnippetChars)});
    }
    return out;
  } catch (const std::exception&) {
    // The store, the embedding service and the download they may wait on fail
    // with std::exceptions only; each of them costs the passages, not the chat.
    config::log_failure(*log(), "Reference retrieval failed");
    return {};
  }
}

std::vector<schema::Source> interleave(std::vector<schema::Source> a, std::vector<schema::Source> b, int k) {
  std::vector<schema::Source> out;
  if (k <= 0) return out;
  const auto want = static_cast<size_t>(k);
  const size_t longest = std::max(a.size(), b.size());
  for (size_t i = 0; i < longest && out.size() < want; ++i) {
    if (i < a.size()) out.push_back(std::move(a[i]));
    if (i < b.size()) out.push_back(std::move(b[i]));
  }
  // A round adds up to two entries after the size check, so out can exceed k by one: two lists of
  // two with k = 3 merge to four, and b[1] is cut.
  if (out.size() > want) out.resize(want);
  return out;
}

}  // namespace detail

bool retrieval_embeds(index::KnowledgeIndex& knowledge, const config::AppPaths& paths,
                      const schema::Settings& settings) {
  if (settings.top_k_passages <= 0 || !settings.use_knowledge_base) return false;
  try {
    return knowledge.count_chunks() > 0 && embedding_installed(paths);
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<schema::Source> retrieve(index::KnowledgeIndex& knowledge, kb::ZimArchives& zim_archives,
                                     const EmbeddingServices& services, const std::string& query,
                                     const schema::Settings& settings) {
  const int k = settings.top_k_passages;
  if (k <= 0 || !settings.use_knowledge_base) return {};

  auto references = detail::retrieve_documents(knowledge, services, query, k);
  std::vector<schema::Source> zims;
  try {
    zims = zim_archives.search(services.paths.zims, query, k);
  } catch (const std::exception&) {
    // Each archive's own failures (libzim's and Xapian's, which are no
    // std::exception) are caught inside the search; what is left is the folder's.
    config::log_failure(*log(), "ZIM retrieval failed");
    zims.clear();
  }

  auto merged = detail::interleave(std::move(references), std::move(zims), k);
  for (size_t i = 0; i < merged.size(); ++i) {
    merged[i].label = fmt::format("S{}", i + 1);  // not "S" + std::to_string: GCC 12 warns falsely about that
  }
  return merged;
}

}  // namespace hm::rag
