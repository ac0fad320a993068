#pragma once
// The one SQLite database of the service (app.db) and every operation on it.
//
// One connection serves all worker threads; the database lock (not re-entrant) is
// held by each operation from its first statement to its commit or rollback. Every
// write is one transaction: on any failure it is rolled back and the failure is
// thrown to the caller, so the file holds exactly what it held before.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.hpp"
#include "schemas/conversation.hpp"
#include "schemas/kb.hpp"
#include "schemas/settings.hpp"

struct sqlite3;

namespace hm::db {

inline constexpr int kEmbeddingDim = 768;

namespace detail {
// 32 lower-case hex digits of a random version-4 UUID.
std::string new_id();
// Current UTC instant, e.g. 2025-01-31T08:15:42.123456+00:00 (fraction left out
// when the microseconds are zero).
std::string now();
}  // namespace detail

// One chunk of a document to store: section number, text, vector.
struct DocumentItem {
  int page = 1;
  std::string text;
  std::vector<float> embedding;
};

// The key of a chunk's text in stored_chunks (a hash: texts that share one are
// told apart by stored_vectors).
uint64_t chunk_text_key(std::string_view text);

// One hit of a vector search, nearest first.
struct ChunkHit {
  std::string source;
  int page = 0;
  std::string text;
  double distance = 0;
};

class Database {
 public:
  // Opens (creating when missing) and prepares the file: foreign keys on, the
  // sqlite-vec extension from `vec_extension` (failure: a warning and the reduced
  // mode), the schema, the kb_documents migration, the vector table. Throws when
  // the file cannot be opened or is not a database.
  Database(const std::filesystem::path& path, const std::string& vec_extension);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Whether sqlite-vec was loaded at open; fixed for the object's life.
  bool vector_ok() const { return vector_ok_; }

  // Conversations and messages.
  schema::Conversation create_conversation(const std::optional<std::string>& title,
                                           const std::optional<std::string>& model_id);
  std::vector<schema::Conversation> list_conversations();
  std::optional<schema::Conversation> get_conversation(const std::string& cid);
  void rename_conversation(const std::string& cid, const std::string& title);
  void delete_conversation(const std::string& cid);
  // Bumps updated_at; records model_id too when it is given and not empty.
  void touch_conversation(const std::string& cid, const std::optional<std::string>& model_id = std::nullopt);
  schema::Message add_message(const std::string& conversation_id, const std::string& role,
                              const std::string& content, const std::vector<schema::Source>& sources = {});
  std::vector<schema::Message> get_messages(const std::string& conversation_id);

  // Settings: the stored document, or the defaults. Throws when the stored document
  // does not validate.
  schema::Settings get_settings();
  schema::Settings save_settings(const schema::Settings& settings);

  // Knowledge-base store. kb_references, kb_documents and pdf_chunks carry no
  // foreign keys among themselves; every deletion names its rows.

  // Registers a reference folder; a path registered before keeps its first name
  // and added_at.
  void add_reference(const std::string& path, const std::string& name);
  // Stores one document in place of whatever was stored for `source` before, in
  // one transaction: its kb_documents row (chunks = items.size()), one pdf_chunks
  // row per item in order (fresh, never reused chunk ids) and, with the vector
  // store, its vector (kEmbeddingDim floats, or the whole store fails). A non-empty
  // `model_fingerprint` is recorded with the vectors (see stored_chunks).
  void add_document(const std::string& source, const std::string& reference, int pages,
                    const std::vector<DocumentItem>& items, const std::string& model_fingerprint = {});
  // The same for `count` items that `item_at(i)` hands over one at a time, in
  // order, so that a large document is never held whole; each stays valid until the
  // next call. An exception from `item_at` fails the store like any other.
  using ItemSource = std::function<const DocumentItem&(size_t index)>;
  void add_document(const std::string& source, const std::string& reference, int pages, size_t count,
                    const ItemSource& item_at, const std::string& model_fingerprint = {});
  // The number of stored chunks of all documents.
  int64_t count_chunks();
  // The k chunks whose vectors are nearest (Euclidean) to `embedding`, nearest
  // first; fewer when vectors have no chunk. Nothing without the vector store or
  // for k <= 0 (the database is not touched then).
  std::vector<ChunkHit> search_chunks(const std::vector<float>& embedding, int k);
  // Every reference with its document and chunk counts, most recently registered
  // first.
  std::vector<schema::Reference> list_references();
  // Removes the reference with exactly this path and every document stored under
  // it, in one transaction. An unknown path changes nothing.
  void delete_reference(const std::string& path);

  // The stored chunks of `source` whose vectors can be used again, when its rows
  // were stored by add_document with this same, non-empty `model_fingerprint` (and
  // not replaced since, by this build or any other); otherwise nothing. By
  // chunk_text_key of their text, the first chunk of each key. Lets a document
  // whose chunks did not change skip re-embedding them.
  std::unordered_map<uint64_t, int64_t> stored_chunks(const std::string& source,
                                                      const std::string& model_fingerprint);
  // For each chunk that stored_chunks gave, its vector when that chunk still holds
  // `text` and its vector can still be used as stored_chunks says.
  struct StoredChunk {
    int64_t chunk_id = 0;
    const std::string* text = nullptr;
  };
  std::vector<std::optional<std::vector<float>>> stored_vectors(const std::string& source,
                                                                const std::string& model_fingerprint,
                                                                const std::vector<StoredChunk>& chunks);

 private:
  // Run by the constructor only, before the connection is shared.
  bool load_vector_extension(const std::string& path);
  void migrate_documents();

  void delete_source_rows(const std::string& source) REQUIRES(lock_);
  template <class F>
  auto write(F&& body) EXCLUDES(lock_);

  // Set once at construction.
  bool vector_ok_ = false;

  std::mutex lock_;
  sqlite3* db_ PT_GUARDED_BY(lock_) = nullptr;  // the connection is used under lock_ only
};

// The process's database on get_paths().database, built on the first call (at
// start-up). The extension comes from BRACKEN_SQLITE_VEC, else vec0.so in lib/ beside
// the executable's bin/ (an installed tree), else vec0.so beside the executable.
Database& get_db();

}  // namespace hm::db
