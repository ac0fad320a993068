#pragma once
// The knowledge index: the registered reference folders, the documents stored
// under them, their chunks and the chunks' vectors, searched by vector distance.
//
// Every write is one transaction: a failing one changes nothing and throws. A
// document is replaced whole (its chunks and vectors together) or not at all, and
// no reader ever sees one half stored or a reference half removed. Implementations
// are safe to use from any thread.
//
// Without vectors (vectors_available() false, fixed for the object's life) the
// index still stores and counts documents and chunks, but stores no vectors, finds
// nothing and reuses nothing; ingestion refuses to run then.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "schemas/kb.hpp"

namespace hm::index {

// The length of every stored vector: the embedding model's output size.
inline constexpr int kEmbeddingDim = 768;

// One chunk of a document to store: section number, text, vector.
struct DocumentItem {
  int page = 1;
  std::string text;
  std::vector<float> embedding;
};

// One hit of a vector search.
struct ChunkHit {
  std::string source;
  int page = 0;
  std::string text;
  double distance = 0;
};

// The key of a chunk's text in stored_chunks() (a hash: texts that share one are
// told apart by stored_vectors()).
inline uint64_t chunk_text_key(std::string_view text) { return std::hash<std::string_view>{}(text); }

class KnowledgeIndex {
 public:
  virtual ~KnowledgeIndex() = default;

  // Whether vectors are stored, searched and reused.
  virtual bool vectors_available() const = 0;

  // Registers a reference folder; a path registered before keeps its first name
  // and added_at.
  virtual void add_reference(const std::string& path, const std::string& name) = 0;

  // Stores one document in place of whatever was stored for `source` before: its
  // record under `reference` (with `pages` and chunks = `count`) and `count`
  // chunks in order, with fresh chunk ids never used before, and with vectors
  // their vectors (kEmbeddingDim floats each, or the whole store fails).
  // `item_at(i)` hands the items over one at a time, in order, so that a large
  // document is never held whole; each stays valid until the next call, and an
  // exception from it fails the store like any other. A non-empty
  // `model_fingerprint` is recorded with the vectors (see stored_chunks).
  using ItemSource = std::function<const DocumentItem&(size_t index)>;
  virtual void add_document(const std::string& source, const std::string& reference, int pages, size_t count,
                            const ItemSource& item_at, const std::string& model_fingerprint = {}) = 0;
  // The same for items held whole.
  void add_document(const std::string& source, const std::string& reference, int pages,
                    const std::vector<DocumentItem>& items, const std::string& model_fingerprint = {}) {
    add_document(
        source, reference, pages, items.size(), [&](size_t i) -> const DocumentItem& { return items[i]; },
        model_fingerprint);
  }

  // The number of stored chunks of all documents, with or without a reference.
  virtual int64_t count_chunks() = 0;

  // The k chunks whose vectors are nearest (Euclidean) to `embedding`, nearest
  // first; fewer when vectors have no chunk. Nothing without vectors or for k <= 0.
  virtual std::vector<ChunkHit> search_chunks(const std::vector<float>& embedding, int k) = 0;

  // Every reference with its document and chunk counts, most recently registered
  // first.
  virtual std::vector<schema::Reference> list_references() = 0;

  // Removes the reference with exactly this path and every document stored under
  // it. An unknown path changes nothing.
  virtual void delete_reference(const std::string& path) = 0;

  // The stored chunks of `source` whose vectors can be used again, when it was
  // stored by add_document with this same, non-empty `model_fingerprint` (and not
  // replaced since, by this build or any other); otherwise nothing. By
  // chunk_text_key of their text, the first chunk of each key. Lets a document
  // whose chunks did not change skip re-embedding them.
  virtual std::unordered_map<uint64_t, int64_t> stored_chunks(const std::string& source,
                                                              const std::string& model_fingerprint) = 0;

  // For each chunk that stored_chunks gave, its vector when that chunk still holds
  // `text` and its vector can still be used as stored_chunks says.
  struct StoredChunk {
    int64_t chunk_id = 0;
    const std::string* text = nullptr;
  };
  virtual std::vector<std::optional<std::vector<float>>> stored_vectors(const std::string& source,
                                                                        const std::string& model_fingerprint,
                                                                        const std::vector<StoredChunk>& chunks) = 0;
};

}  // namespace hm::index
