#pragma once
// The knowledge index in the service's SQLite file (db/sqlite.hpp), its vectors in
// a sqlite-vec table. Vectors are available when the sqlite-vec library loads;
// otherwise a warning is logged and the index has none until the next start. A
// vector table left in the file by an earlier run stays untouched then. Searches
// scan the vectors themselves (index/vector_scan.hpp) where that scan knows
// sqlite-vec's storage, and ask sqlite-vec otherwise: the same hits either way.
#include <optional>
#include <string>

#include "db/sqlite.hpp"
#include "index/knowledge_index.hpp"
#include "index/vector_scan.hpp"

namespace hm::index {

class SqliteVecIndex final : public KnowledgeIndex {
 public:
  // Loads sqlite-vec from `vec_extension` into the connection and makes the
  // index's tables when missing (throws as Sqlite::prepare does); files made before
  // documents were tied to a reference gain the column. `sqlite` outlives the index.
  SqliteVecIndex(db::Sqlite& sqlite, const std::string& vec_extension);

  bool vectors_available() const override { return vectors_; }
  // Whether searches scan the vectors themselves rather than ask sqlite-vec.
  bool scans_vectors() const { return scan_.has_value(); }
  void add_reference(const std::string& path, const std::string& name) override;
  using KnowledgeIndex::add_document;
  void add_document(const std::string& source, const std::string& reference, int pages, size_t count,
                    const ItemSource& item_at, const std::string& model_fingerprint = {}) override;
  int64_t count_chunks() override;
  std::vector<ChunkHit> search_chunks(const std::vector<float>& embedding, int k) override;
  std::vector<schema::Reference> list_references() override;
  void delete_reference(const std::string& path) override;
  std::unordered_map<uint64_t, int64_t> stored_chunks(const std::string& source,
                                                      const std::string& model_fingerprint) override;
  std::vector<std::optional<std::vector<float>>> stored_vectors(const std::string& source,
                                                                const std::string& model_fingerprint,
                                                                const std::vector<StoredChunk>& chunks) override;

 private:
  void delete_source_rows(db::Connection& c, const std::string& source);

  db::Sqlite& sqlite_;
  const bool vectors_;
  std::optional<VectorScan> scan_;  // set once, by the constructor
};

// The sqlite-vec library to load: `configured` when there is one, else vec0.so in
// lib/ beside the executable's bin/ (an installed tree), else vec0.so beside the
// executable.
std::string sqlite_vec_library(const std::optional<std::string>& configured);

}  // namespace hm::index
