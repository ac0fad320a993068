/*
 * Stores documents, their chunks and their vectors in one SQLite database and answers
 * nearest-vector searches over them. A chunk's row id in pdf_chunks is also its key in vec_chunks,
 * and that shared id is what joins a vector to its text. The constructor settles whether vectors
 * exist, and the other methods leave vec_chunks alone when they do not. Replacing a document and
 * removing a reference both go through delete_source_rows inside the caller's write. Re-ingestion
 * first asks stored_chunks for candidate ids, then stored_vectors, which checks each candidate
 * again before handing out its vector.
 */
#include "index/sqlite_vec_index.hpp"

#include <bit>
#include <cstring>
#include <filesystem>

#include "config.hpp"
#include "port/environment.hpp"

namespace hm::index {
namespace {

// AUTOINCREMENT keeps the id of a deleted chunk from being given out again, so an id held by a
// caller, or a vector left behind without its chunk, cannot come to mean another text. The
// reference column is not a foreign key: delete_reference removes the documents itself.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS kb_references (
    path TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    added_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS kb_documents (
    source TEXT PRIMARY KEY,
    reference TEXT,
    pages INTEGER NOT NULL,
    chunks INTEGER NOT NULL,
    created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS pdf_chunks (
    chunk_id INTEGER PRIMARY KEY AUTOINCREMENT,
    source TEXT NOT NULL,
    page INTEGER NOT NULL,
    text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chunks_source ON pdf_chunks(source);
)sql";

// Which embedding model made the vectors of a stored document: the model file's
// fingerprint, tied to the created_at of the kb_documents row it was stored with.
// A table of its own, so files stay readable by builds that do not know it; a
// document they store again gets a new created_at and so no longer matches.
constexpr const char* kVectorModelsSchema = R"sql(
CREATE TABLE IF NOT EXISTS kb_vector_models (
    source TEXT PRIMARY KEY,
    created_at TEXT NOT NULL,
    model TEXT NOT NULL
);
)sql";

// The column's length is the one every stored vector must have: sqlite-vec refuses
// any other.
std::string vector_table() {
  // IF NOT EXISTS leaves a table from an earlier run as it is, so changing kEmbeddingDim does not
  // change the vector length of an existing file.
  return "CREATE VIRTUAL TABLE IF NOT EXISTS vec_chunks USING vec0(chunk_id INTEGER PRIMARY KEY, embedding FLOAT[" +
         std::to_string(kEmbeddingDim) + "])";
}

// The name the warning below has always been logged under.
std::shared_ptr<spdlog::logger> log() { return config::get_logger("hollowmere_ai.db.database"); }

// Needed because CREATE TABLE IF NOT EXISTS does not add columns to a table that exists. Rows from
// before get a NULL reference: they still count in count_chunks but belong to no listed reference.
void migrate_documents(db::Connection& c) {
  db::Statement cols(c, "PRAGMA table_info(kb_documents)");
  bool has_reference = false;
  while (cols.step()) has_reference = has_reference || cols.str("name") == "reference";
  if (!has_reference) c.exec("ALTER TABLE kb_documents ADD COLUMN reference TEXT");
}

// vector_blob and stored_vectors copy floats byte for byte, so the in-memory form has to be the
// stored form.
static_assert(std::endian::native == std::endian::little, "vectors are stored as little-endian float32");
static_assert(sizeof(float) == 4);

// Four bytes per float: 768 floats give 3072 bytes. The length is not checked here.
std::string vector_blob(const std::vector<float>& v) {
  std::string blob(v.size() * 4, '\0');
  std::memcpy(blob.data(), v.data(), blob.size());
  return blob;
}

// With the executable in /opt/app/bin, tries /opt/app/lib first, then /opt/app/bin. The second
// path is returned without a look at the disk, so a missing library shows only when loading it
// fails.
std::string default_sqlite_vec() {
  namespace fs = std::filesystem;
  const fs::path dir = config::executable_dir();
  if (dir.empty()) return "";
  // An installed tree keeps it in lib/ beside bin/; a development build copies it
  // beside the executable.
  std::error_code error;
  const std::string file = "vec0" + std::string(port::kModuleSuffix);
  const fs::path installed = dir.parent_path() / "lib" / file;
  if (fs::is_regular_file(installed, error)) return port::path_to_utf8(installed);
  return port::path_to_utf8(dir / file);
}

// The chunks of a source whose vectors were made by a model file: its document row
// and the model record were written by the same store.
constexpr std::string_view kReusableChunks =
    "FROM kb_documents AS d "
    "JOIN kb_vector_models AS m ON m.source = d.source AND m.created_at = d.created_at "
    "JOIN pdf_chunks AS c ON c.source = d.source "
    "WHERE d.source = ? AND m.model = ?";

}  // namespace

// The extension is loaded in the initializer list, before any table is made, because CREATE
// VIRTUAL TABLE needs the vec0 module to be registered.
SqliteVecIndex::SqliteVecIndex(db::Sqlite& sqlite, const std::string& vec_extension)
    : sqlite_(sqlite), vectors_(sqlite.load_extension(vec_extension)) {
  if (!vectors_) log()->warn("sqlite-vec unavailable; semantic search disabled");
  sqlite_.prepare([&](db::Connection& c) {
    c.exec(kSchema);
    c.exec(kVectorModelsSchema);
    migrate_documents(c);
    if (vectors_) c.exec(vector_table().c_str());
  });
  // Comes after prepare because open() inspects the storage tables that creating vec_chunks brings
  // about. When it gives nothing, searches use sqlite-vec's query.
  if (vectors_) sqlite_.read([&](db::Connection& c) { scan_ = VectorScan::open(c, "vec_chunks", kEmbeddingDim); });
}

void SqliteVecIndex::add_reference(const std::string& path, const std::string& name) {
  sqlite_.write([&](db::Connection& c) {
    db::Statement(c, "INSERT INTO kb_references (path, name, added_at) VALUES (?, ?, ?) ON CONFLICT(path) DO NOTHING")
        .bind(1, path)
        .bind(2, name)
        .bind(3, db::detail::now())
        .run();
  });
}

// Must run inside the caller's write transaction. Vectors go first, since the subquery finds their
// ids through pdf_chunks; the other way round they would stay behind and take up places among the
// k nearest.
void SqliteVecIndex::delete_source_rows(db::Connection& c, const std::string& source) {
  if (vectors_) {
    db::Statement(c, "DELETE FROM vec_chunks WHERE chunk_id IN (SELECT chunk_id FROM pdf_chunks WHERE source = ?)")
        .bind(1, source)
        .run();
  }
  db::Statement(c, "DELETE FROM pdf_chunks WHERE source = ?").bind(1, source).run();
  db::Statement(c, "DELETE FROM kb_documents WHERE source = ?").bind(1, source).run();
  db::Statement(c, "DELETE FROM kb_vector_models WHERE source = ?").bind(1, source).run();
}

void SqliteVecIndex::add_document(const std::string& source, const std::string& reference, int pages,
                                  size_t count, const ItemSource& item_at, const std::string& model_fingerprint) {
  sqlite_.write([&](db::Connection& c) {
    delete_source_rows(c, source);
    // Read once and written to both rows: kReusableChunks joins on equal created_at, so two
    // separate readings could make the vectors unusable for reuse.
    const std::string created_at = db::detail::now();
    db::Statement(c, "INSERT INTO kb_documents (source, reference, pages, chunks, created_at) VALUES (?, ?, ?, ?, ?)")
        .bind(1, source)
        .bind(2, reference)
        .bind(3, int64_t{pages})
        .bind(4, static_cast<int64_t>(count))
        .bind(5, created_at)
        .run();
    if (vectors_ && !model_fingerprint.empty()) {
      db::Statement(c, "INSERT INTO kb_vector_models (source, created_at, model) VALUES (?, ?, ?)")
          .bind(1, source)
          .bind(2, created_at)
          .bind(3, model_fingerprint)
          .run();
    }
    db::Statement chunk(c, "INSERT INTO pdf_chunks (source, page, text) VALUES (?, ?, ?)");
    std::optional<db::Statement> vec;
    if (vectors_) vec.emplace(c, "INSERT INTO vec_chunks (chunk_id, embedding) VALUES (?, ?)");
    for (size_t i = 0; i < count; ++i) {
      // item_at runs inside the write transaction, so slow work in it prolongs the transaction.
      // The reference is used only within this pass, as the next call may invalidate it.
      const DocumentItem& item = item_at(i);
      chunk.reset();
      chunk.bind(1, source).bind(2, int64_t{item.page}).bind(3, item.text).run();
      if (vec) {
        auto blob = vector_blob(item.embedding);
        vec->reset();
        // The id is read right after the chunk's insert, before another insert on this connection
        // can change it.
        vec->bind(1, int64_t{c.last_insert_rowid()}).bind_blob(2, blob.data(), blob.size()).run();
      }
    }
  });
}

int64_t SqliteVecIndex::count_chunks() {
  return sqlite_.read([](db::Connection& c) {
    db::Statement s(c, "SELECT COUNT(*) AS n FROM pdf_chunks");
    s.step();
    return s.integer("n");
  });
}

std::vector<ChunkHit> SqliteVecIndex::search_chunks(const std::vector<float>& embedding, int k) {
  if (!vectors_ || k <= 0) return {};
  std::vector<ChunkHit> out;
  sqlite_.read([&](db::Connection& c) {
    // A vector of another length goes to sqlite-vec, which refuses it.
    if (scan_ && embedding.size() == kEmbeddingDim) {
      // An empty optional means the storage was not as expected, and control falls through to
      // sqlite-vec's query with `out` still empty.
      if (auto nearest = scan_->nearest(c, embedding.data(), static_cast<size_t>(k))) {
        db::Statement chunk(c, "SELECT source, page, text FROM pdf_chunks WHERE chunk_id = ?");
        for (const auto& hit : *nearest) {
          chunk.reset();
          chunk.bind(1, hit.rowid);
          // A vector without a chunk is skipped and not made up for: with k = 5 and one such
          // vector among the nearest, four hits come back.
          if (chunk.step()) {
            out.push_back(
                {chunk.str("source"), static_cast<int>(chunk.integer("page")), chunk.str("text"), hit.distance});
          }
        }
        return;
      }
    }
    auto blob = vector_blob(embedding);
    // The inner query picks the k nearest before the join, so vectors without a chunk shorten the
    // result here too. The outer ORDER BY is needed because a join promises no order.
    db::Statement s(c,
                    "SELECT c.source AS source, c.page AS page, c.text AS text, v.distance AS distance "
                    "FROM (SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ? AND k = ?) AS v "
                    "JOIN pdf_chunks AS c ON c.chunk_id = v.chunk_id ORDER BY v.distance");
    s.bind_blob(1, blob.data(), blob.size()).bind(2, int64_t{k});
    while (s.step()) {
      out.push_back({s.str("source"), static_cast<int>(s.integer("page")), s.str("text"), s.real("distance")});
    }
  });
  return out;
}

std::vector<schema::Reference> SqliteVecIndex::list_references() {
  std::vector<schema::Reference> out;
  sqlite_.read([&](db::Connection& c) {
    // The LEFT JOIN keeps references without documents; COUNT(d.source) gives them 0 where
    // COUNT(*) would give 1, and COALESCE turns their NULL sum into 0. Two documents of 3 and 4
    // chunks give file_count 2 and chunk_count 7.
    db::Statement s(c,
                    "SELECT r.path AS path, r.name AS name, COUNT(d.source) AS file_count, "
                    "COALESCE(SUM(d.chunks), 0) AS chunk_count, r.added_at AS added_at "
                    "FROM kb_references AS r LEFT JOIN kb_documents AS d ON d.reference = r.path "
                    "GROUP BY r.path ORDER BY r.added_at DESC");
    while (s.step()) {
      out.push_back(
          {s.str("path"), s.str("name"), s.integer("file_count"), s.integer("chunk_count"), s.str("added_at")});
    }
  });
  return out;
}

void SqliteVecIndex::delete_reference(const std::string& path) {
  sqlite_.write([&](db::Connection& c) {
    // Sources are collected first and the SELECT is closed by its scope, so no rows are deleted
    // from kb_documents while it is being read.
    std::vector<std::string> sources;
    {
      db::Statement s(c, "SELECT source FROM kb_documents WHERE reference = ?");
      s.bind(1, path);
      while (s.step()) sources.push_back(s.str("source"));
    }
    for (const auto& source : sources) delete_source_rows(c, source);
    db::Statement(c, "DELETE FROM kb_references WHERE path = ?").bind(1, path).run();
  });
}

std::unordered_map<uint64_t, int64_t> SqliteVecIndex::stored_chunks(const std::string& source,
                                                                    const std::string& model_fingerprint) {
  std::unordered_map<uint64_t, int64_t> out;
  if (!vectors_ || model_fingerprint.empty()) return out;
  sqlite_.read([&](db::Connection& c) {
    // The order matters because emplace keeps the first entry of a key: equal texts with ids 10
    // and 12 yield 10.
    db::Statement chunks(c, "SELECT c.chunk_id AS chunk_id, c.text AS text " + std::string(kReusableChunks) +
                                " ORDER BY c.chunk_id");
    chunks.bind(1, source).bind(2, model_fingerprint);
    while (chunks.step()) out.emplace(chunk_text_key(chunks.str("text")), chunks.integer("chunk_id"));
  });
  return out;
}

std::vector<std::optional<std::vector<float>>> SqliteVecIndex::stored_vectors(const std::string& source,
                                                                              const std::string& model_fingerprint,
                                                                              const std::vector<StoredChunk>& chunks) {
  // Results line up with `chunks` by index; an entry that fails a check below stays empty, and the
  // caller has to embed that text anew.
  std::vector<std::optional<std::vector<float>>> out(chunks.size());
  if (!vectors_ || model_fingerprint.empty()) return out;
  sqlite_.read([&](db::Connection& c) {
    // Checks source, model, id and text again, because the document may have been replaced since
    // stored_chunks ran, and because two different texts can share a hash key.
    db::Statement chunk(c, "SELECT c.chunk_id " + std::string(kReusableChunks) + " AND c.chunk_id = ? AND c.text = ?");
    db::Statement vec(c, "SELECT embedding FROM vec_chunks WHERE chunk_id = ?");
    for (size_t i = 0; i < chunks.size(); ++i) {
      chunk.reset();
      chunk.bind(1, source).bind(2, model_fingerprint).bind(3, chunks[i].chunk_id).bind(4, *chunks[i].text);
      if (!chunk.step()) continue;
      vec.reset();
      vec.bind(1, chunks[i].chunk_id);
      if (!vec.step()) continue;
      auto blob = vec.blob("embedding");
      // Guards the memcpy below, which fills a buffer of exactly kEmbeddingDim floats.
      if (blob.size() != kEmbeddingDim * sizeof(float)) continue;
      std::vector<float> v(kEmbeddingDim);
      std::memcpy(v.data(), blob.data(), blob.size());
      out[i] = std::move(v);
    }
  });
  return out;
}

// A configured path is taken as given, with no fallback to the default places if it does not load.
std::string sqlite_vec_library(const std::optional<std::string>& configured) {
  return configured ? *configured : default_sqlite_vec();
}

}  // namespace hm::index
