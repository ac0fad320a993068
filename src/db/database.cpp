/*
 * Stores chats, settings and the knowledge base (references, documents, text chunks and their
 * embedding vectors) over one SQLite connection guarded by lock_. Changes go through write(),
 * which wraps a body in a transaction; reads take the lock themselves and use a local Stmt that is
 * finalized before the method returns. Vectors live in a sqlite-vec table joined to pdf_chunks by
 * chunk_id, and vector_ok_ switches that part off when the extension did not load. For
 * re-indexing, stored_chunks finds candidate chunks by text key and stored_vectors then confirms
 * them and fetches their vectors, so unchanged text can keep its embedding. get_db() opens the
 * shared instance on first use.
 */
#include "db/database.hpp"

#include <sqlite3.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "config.hpp"
#include "json/writer.hpp"

namespace hm::db {
namespace {

// Conversations, messages and settings are declared in ChatStore's schema too; with IF NOT EXISTS,
// whichever runs first on a file fixes the columns, so the two must be changed together.
// AUTOINCREMENT keeps chunk ids from being reused after a delete, so an id remembered from
// stored_chunks cannot come to mean a different chunk later.
constexpr const char* kCoreSchema = R"sql(
CREATE TABLE IF NOT EXISTS conversations (
    conversation_id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    model_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
    message_id TEXT PRIMARY KEY,
    conversation_id TEXT NOT NULL REFERENCES conversations(conversation_id) ON DELETE CASCADE,
    role TEXT NOT NULL,
    content TEXT NOT NULL,
    sources TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_conversation ON messages(conversation_id);
CREATE TABLE IF NOT EXISTS settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    data TEXT NOT NULL
);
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

std::shared_ptr<spdlog::logger> log() { return config::get_logger("hollowmere_ai.db.database"); }

// Copies SQLite's message at the moment of failure, since the next call on the connection may
// replace it. A null handle is what a failed allocation leaves behind, hence the fixed text.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(sqlite3* db, std::string_view what)
      : std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory")) {}
};

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message buffer belongs to SQLite, so it is copied before being freed and only then
    // thrown.
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

// A prepared statement with bound parameters; columns are read by name.
class Stmt {
 public:
  // Passing the length means the SQL need not end in a null byte. When preparing fails, st_ stays
  // null, so nothing leaks although the destructor does not run for a constructor that throws.
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st_, nullptr) != SQLITE_OK) {
      throw SqliteError(db, "prepare");
    }
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;

  // Sizes go to SQLite whole (64-bit): a text or blob beyond its limit is refused
  // (SQLITE_TOOBIG) instead of being cut short.
  Stmt& bind(int i, std::string_view s) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's buffer may be a temporary
    // that dies before step().
    check(sqlite3_bind_text64(st_, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
  }
  // This overload and the next settle the choice of conversion: a std::string would fit both
  // string_view and optional, and a literal both string_view and std::string, which is ambiguous.
  Stmt& bind(int i, const std::string& s) { return bind(i, std::string_view(s)); }
  Stmt& bind(int i, const char* s) { return bind(i, std::string_view(s)); }
  Stmt& bind(int i, const std::optional<std::string>& s) {
    if (!s) check(sqlite3_bind_null(st_, i));
    else bind(i, std::string_view(*s));
    return *this;
  }
  Stmt& bind(int i, int64_t v) {
    check(sqlite3_bind_int64(st_, i, v));
    return *this;
  }
  Stmt& bind_blob(int i, const void* data, size_t n) {
    check(sqlite3_bind_blob64(st_, i, data, n, SQLITE_TRANSIENT));
    return *this;
  }

  // Needed before binding again, because SQLite refuses to bind to a statement that has been
  // stepped and not reset. The result of sqlite3_reset only repeats a failure that step() has
  // already thrown. Cleared parameters read as NULL until bound again.
  void reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }

  // Advances to the next row; false when done.
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) {
      // Names are collected at the first row and kept across resets. Until step() has returned
      // true once, index() knows no columns, so reading a value throws.
      if (names_.empty()) {
        for (int c = 0; c < sqlite3_column_count(st_); ++c) names_.emplace_back(sqlite3_column_name(st_, c));
      }
      return true;
    }
    if (rc == SQLITE_DONE) return false;
    throw SqliteError(db_, "step");
  }
  void run() {
    while (step()) {
    }
  }

  std::optional<std::string> text(std::string_view col) const {
    int c = index(col);
    // The type is asked first because reading the text may convert the value, after which its
    // reported type is no longer defined. The byte count is taken after the text for the same
    // reason, and keeps embedded null bytes.
    if (sqlite3_column_type(st_, c) == SQLITE_NULL) return std::nullopt;
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
    return std::string(p, sqlite3_column_bytes(st_, c));
  }
  // NULL and empty text both come back as ""; use text() where the difference matters, as
  // read_conv does for model_id.
  std::string str(std::string_view col) const { return text(col).value_or(""); }
  int64_t integer(std::string_view col) const { return sqlite3_column_int64(st_, index(col)); }
  // The column's bytes; valid until the next step or reset.
  std::string_view blob(std::string_view col) const {
    int c = index(col);
    auto p = static_cast<const char*>(sqlite3_column_blob(st_, c));
    // SQLite returns a null pointer for a zero-length blob as well as for NULL; both become an
    // empty view.
    return p ? std::string_view(p, sqlite3_column_bytes(st_, c)) : std::string_view();
  }
  double real(std::string_view col) const { return sqlite3_column_double(st_, index(col)); }

 private:
  int index(std::string_view col) const {
    for (size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == col) return static_cast<int>(i);
    throw std::logic_error("no column " + std::string(col));
  }
  void check(int rc) {
    if (rc != SQLITE_OK) throw SqliteError(db_, "bind");
  }
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  std::vector<std::string> names_;
};

std::string sources_to_text(const std::vector<schema::Source>& sources) {
  return json::write_event(schema::to_json(sources));
}

// Validates on the way out of the database: bad JSON throws from the parser, a wrong shape throws
// with the first problem's text.
std::vector<schema::Source> sources_from_text(const std::string& text) {
  auto v = boost::json::parse(text);
  schema::Problems p;
  std::vector<schema::Source> out;
  if (!schema::from_json(v, out, boost::json::array{"sources"}, p)) {
    throw std::runtime_error("stored sources do not validate: " + p.front().msg);
  }
  return out;
}

// Rows are copied into these under the lock and converted after it is released, so parsing sources
// does not hold up other threads.
struct ConvRow {
  std::string conversation_id, title;
  std::optional<std::string> model_id;
  std::string created_at, updated_at;
};
struct MsgRow {
  std::string message_id, conversation_id, role, content, sources, created_at;
};

ConvRow read_conv(const Stmt& s) {
  return {s.str("conversation_id"), s.str("title"), s.text("model_id"), s.str("created_at"), s.str("updated_at")};
}
MsgRow read_msg(const Stmt& s) {
  return {s.str("message_id"), s.str("conversation_id"), s.str("role"),
          s.str("content"),    s.str("sources"),         s.str("created_at")};
}

schema::Conversation to_conversation(const ConvRow& r) {
  return {r.conversation_id, r.title, r.model_id, r.created_at, r.updated_at};
}

// Rejects a role outside the three known ones on reading; add_message stores the role as it is
// given, without this test.
schema::Message to_message(const MsgRow& r) {
  if (r.role != "user" && r.role != "assistant" && r.role != "system") {
    throw std::runtime_error("stored message has an unknown role: " + r.role);
  }
  return {r.message_id, r.conversation_id, r.role, r.content, sources_from_text(r.sources), r.created_at};
}

static_assert(std::endian::native == std::endian::little, "vectors are stored as little-endian float32");
static_assert(sizeof(float) == 4);

// The raw float bytes in order, four per value: 768 floats become a 3072-byte blob. stored_vectors
// reverses this with a memcpy, so the two must keep the same layout.
std::string vector_blob(const std::vector<float>& v) {
  std::string blob(v.size() * 4, '\0');
  std::memcpy(blob.data(), v.data(), blob.size());
  return blob;
}

}  // namespace

namespace detail {

std::string new_id() {
  // One generator per thread, so ids can be made concurrently without a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t hi = rng(), lo = rng();
  // Clears and sets the four bits that become the 13th hex digit, so that digit is "4"; the next
  // line fixes the top two bits of lo, so the 17th digit is 8, 9, a or b.
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(32, '0');
  // Highest four bits first: i = 0 shifts by 60, i = 15 by 0. The result is 32 digits without
  // hyphens.
  for (int i = 0; i < 16; ++i) out[i] = hex[(hi >> (60 - 4 * i)) & 0xF];
  for (int i = 0; i < 16; ++i) out[16 + i] = hex[(lo >> (60 - 4 * i)) & 0xF];
  return out;
}

// UTC time as ISO 8601 text whose alphabetical order is also time order, which the ORDER BY
// clauses on created_at, updated_at and added_at depend on.
std::string now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = floor<seconds>(now);
  auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // The fraction is left out when it is zero and otherwise padded to six digits: 1500 microseconds
  // give ".001500". Sorting still works within a second, because "+" comes before "." in ASCII, so
  // "42+00:00" precedes "42.001500+00:00".
  if (micros != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  out += "+00:00";
  return out;
}

}  // namespace detail

Database::Database(const std::filesystem::path& path, const std::string& vec_extension) {
  // NOMUTEX leaves out SQLite's own locking of the connection, so each later use of db_ has to
  // hold lock_.
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle; its message must be read before the close, and
    // the close is needed to free it.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open database " + path.string() + ": " + msg);
  }
  try {
    // Waits up to five seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    // Has to come before BEGIN, since SQLite ignores this setting inside a transaction. Without it
    // the cascade from conversations to messages and the check in add_message would not happen.
    exec(db_, "PRAGMA foreign_keys = ON");
    // A vector search reads every stored vector: SQLite's default 2 MB page cache
    // would read them from the file each time (3 KB a chunk; 32 MB keeps ~10,000).
    exec(db_, "PRAGMA cache_size = -32768");
    // Comes before the schema, because creating vec_chunks needs the vec0 module. A failed load is
    // only logged: everything except vectors goes on working.
    vector_ok_ = load_vector_extension(vec_extension);
    if (!vector_ok_) log()->warn("sqlite-vec unavailable; semantic search disabled");
    // Tables, migration and vector table go in as one transaction, so a failure part-way leaves
    // the file as it was.
    exec(db_, "BEGIN");
    try {
      exec(db_, kCoreSchema);
      exec(db_, kVectorModelsSchema);
      migrate_documents();
      if (vector_ok_) {
        // The declared length must agree with kEmbeddingDim, which stored_vectors uses to check
        // the size of what it reads back.
        exec(db_, "CREATE VIRTUAL TABLE IF NOT EXISTS vec_chunks USING vec0("
                  "chunk_id INTEGER PRIMARY KEY, embedding FLOAT[768])");
      }
      exec(db_, "COMMIT");
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  } catch (const std::exception& e) {
    // The destructor does not run when a constructor throws, so the connection is closed here.
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot prepare database " + path.string() + ": " + e.what());
  }
}

Database::~Database() { sqlite3_close(db_); }

// Reports failure as false instead of throwing, and an empty path counts as failure, which gives a
// way to run without vectors.
bool Database::load_vector_extension(const std::string& path) {
  if (path.empty()) return false;
  // Enables loading through the C API only, never through SQL's load_extension().
  if (sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr) != SQLITE_OK) return false;
  char* err = nullptr;
  int rc = sqlite3_load_extension(db_, path.c_str(), nullptr, &err);
  sqlite3_free(err);
  // Switched off again whether or not the load worked. If that fails, the result is false as well,
  // and the vector features stay disabled.
  int off = sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  return rc == SQLITE_OK && off == SQLITE_OK;
}

// Adds the reference column to a kb_documents table that was created without it. Runs after
// kCoreSchema, so the table exists; on a new file the column is found and nothing changes. Older
// rows get NULL there and so belong to no reference.
void Database::migrate_documents() {
  Stmt cols(db_, "PRAGMA table_info(kb_documents)");
  bool has_reference = false;
  while (cols.step()) has_reference = has_reference || cols.str("name") == "reference";
  if (!has_reference) exec(db_, "ALTER TABLE kb_documents ADD COLUMN reference TEXT");
}

// Runs `body` as one transaction under the lock; rolls back and rethrows on failure.
template <class F>
auto Database::write(F&& body) {
  std::lock_guard guard(lock_);
  // Outside the try block: if BEGIN fails, there is no transaction of ours to roll back.
  exec(db_, "BEGIN");
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      exec(db_, "COMMIT");
    } else {
      auto result = body();
      exec(db_, "COMMIT");
      return result;
    }
  } catch (...) {
    // Calls SQLite directly and ignores the result, so that a failing rollback cannot replace the
    // exception being rethrown.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

schema::Conversation Database::create_conversation(const std::optional<std::string>& title,
                                                   const std::optional<std::string>& model_id) {
  std::string now = detail::now();
  // The same timestamp fills both time columns, and a missing or empty title becomes "New chat".
  ConvRow row{detail::new_id(), title && !title->empty() ? *title : "New chat", model_id, now, now};
  write([&] {
    Stmt(db_, "INSERT INTO conversations (conversation_id, title, model_id, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, ?)")
        .bind(1, row.conversation_id)
        .bind(2, row.title)
        .bind(3, row.model_id)
        .bind(4, row.created_at)
        .bind(5, row.updated_at)
        .run();
  });
  return to_conversation(row);
}

std::vector<schema::Conversation> Database::list_conversations() {
  std::vector<ConvRow> rows;
  {
    std::lock_guard guard(lock_);
    Stmt s(db_, "SELECT * FROM conversations ORDER BY updated_at DESC");
    while (s.step()) rows.push_back(read_conv(s));
  }
  std::vector<schema::Conversation> out;
  for (const auto& r : rows) out.push_back(to_conversation(r));
  return out;
}

std::optional<schema::Conversation> Database::get_conversation(const std::string& cid) {
  std::optional<ConvRow> row;
  {
    std::lock_guard guard(lock_);
    Stmt s(db_, "SELECT * FROM conversations WHERE conversation_id = ?");
    s.bind(1, cid);
    if (s.step()) row = read_conv(s);
  }
  if (!row) return std::nullopt;
  return to_conversation(*row);
}

void Database::rename_conversation(const std::string& cid, const std::string& title) {
  write([&] {
    Stmt(db_, "UPDATE conversations SET title = ?, updated_at = ? WHERE conversation_id = ?")
        .bind(1, title)
        .bind(2, detail::now())
        .bind(3, cid)
        .run();
  });
}

void Database::delete_conversation(const std::string& cid) {
  write([&] { Stmt(db_, "DELETE FROM conversations WHERE conversation_id = ?").bind(1, cid).run(); });
}

// Moves the conversation to the front of list_conversations; the recorded model changes only when
// a non-empty one is given.
void Database::touch_conversation(const std::string& cid, const std::optional<std::string>& model_id) {
  write([&] {
    if (model_id && !model_id->empty()) {
      Stmt(db_, "UPDATE conversations SET updated_at = ?, model_id = ? WHERE conversation_id = ?")
          .bind(1, detail::now())
          .bind(2, *model_id)
          .bind(3, cid)
          .run();
    } else {
      Stmt(db_, "UPDATE conversations SET updated_at = ? WHERE conversation_id = ?").bind(1, detail::now()).bind(2, cid).run();
    }
  });
}

schema::Message Database::add_message(const std::string& conversation_id, const std::string& role,
                                      const std::string& content, const std::vector<schema::Source>& sources) {
  // Built before write() starts, so turning the sources into JSON happens outside the lock and the
  // transaction.
  MsgRow row{detail::new_id(), conversation_id, role, content, sources_to_text(sources), detail::now()};
  write([&] {
    Stmt(db_, "INSERT INTO messages (message_id, conversation_id, role, content, sources, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?)")
        .bind(1, row.message_id)
        .bind(2, row.conversation_id)
        .bind(3, row.role)
        .bind(4, row.content)
        .bind(5, row.sources)
        .bind(6, row.created_at)
        .run();
  });
  return {row.message_id, row.conversation_id, row.role, row.content, sources, row.created_at};
}

std::vector<schema::Message> Database::get_messages(const std::string& conversation_id) {
  std::vector<MsgRow> rows;
  {
    std::lock_guard guard(lock_);
    // rowid settles the order of messages whose created_at is identical.
    Stmt s(db_, "SELECT * FROM messages WHERE conversation_id = ? ORDER BY created_at ASC, rowid ASC");
    s.bind(1, conversation_id);
    while (s.step()) rows.push_back(read_msg(s));
  }
  std::vector<schema::Message> out;
  for (const auto& r : rows) out.push_back(to_message(r));
  return out;
}

schema::Settings Database::get_settings() {
  std::optional<std::string> data;
  {
    std::lock_guard guard(lock_);
    Stmt s(db_, "SELECT data FROM settings WHERE id = 1");
    if (s.step()) data = s.str("data");
  }
  // Defaults apply only when nothing has been saved; a stored document that fails validation
  // throws.
  if (!data) return schema::Settings{};
  schema::Problems p;
  auto parsed = schema::parse<schema::Settings>(boost::json::parse(*data), p, "settings");
  if (!parsed) throw std::runtime_error("stored settings do not validate: " + p.front().msg);
  return *parsed;
}

schema::Settings Database::save_settings(const schema::Settings& settings) {
  std::string doc = json::write_compact(schema::to_json(settings));
  write([&] {
    Stmt(db_, "INSERT INTO settings (id, data) VALUES (1, ?) ON CONFLICT(id) DO UPDATE SET data = excluded.data")
        .bind(1, doc)
        .run();
  });
  return settings;
}

void Database::add_reference(const std::string& path, const std::string& name) {
  write([&] {
    // Adding a path again keeps its first name and added_at, and is not an error.
    Stmt(db_, "INSERT INTO kb_references (path, name, added_at) VALUES (?, ?, ?) ON CONFLICT(path) DO NOTHING")
        .bind(1, path)
        .bind(2, name)
        .bind(3, detail::now())
        .run();
  });
}

// Takes no lock and opens no transaction; add_document and delete_reference call it inside
// write(). The vectors go first, because the subquery finds their ids through the pdf_chunks rows
// that the next statement removes.
void Database::delete_source_rows(const std::string& source) {
  if (vector_ok_) {
    Stmt(db_, "DELETE FROM vec_chunks WHERE chunk_id IN (SELECT chunk_id FROM pdf_chunks WHERE source = ?)")
        .bind(1, source)
        .run();
  }
  Stmt(db_, "DELETE FROM pdf_chunks WHERE source = ?").bind(1, source).run();
  Stmt(db_, "DELETE FROM kb_documents WHERE source = ?").bind(1, source).run();
  Stmt(db_, "DELETE FROM kb_vector_models WHERE source = ?").bind(1, source).run();
}

void Database::add_document(const std::string& source, const std::string& reference, int pages,
                            const std::vector<DocumentItem>& items, const std::string& model_fingerprint) {
  // The explicit return type makes the lambda hand out a reference to the caller's item; without
  // it each item, with its text and vector, would be copied.
  add_document(
      source, reference, pages, items.size(), [&](size_t i) -> const DocumentItem& { return items[i]; },
      model_fingerprint);
}

// Replaces whatever was stored for the source, in one transaction: an exception from item_at or
// from SQLite brings the old document back. item_at is called with 0 to count - 1 in order, while
// the lock is held, and each item is used only until the next call.
void Database::add_document(const std::string& source, const std::string& reference, int pages, size_t count,
                            const ItemSource& item_at, const std::string& model_fingerprint) {
  write([&] {
    delete_source_rows(source);
    // The same text goes into kb_documents and kb_vector_models; kReusableChunks joins on this
    // equality, so taking the time twice would make the vectors look stale.
    const std::string created_at = detail::now();
    Stmt(db_, "INSERT INTO kb_documents (source, reference, pages, chunks, created_at) VALUES (?, ?, ?, ?, ?)")
        .bind(1, source)
        .bind(2, reference)
        .bind(3, int64_t{pages})
        .bind(4, static_cast<int64_t>(count))
        .bind(5, created_at)
        .run();
    // With no vectors or no fingerprint there is no model record, and stored_chunks then finds
    // nothing to reuse for this source.
    if (vector_ok_ && !model_fingerprint.empty()) {
      Stmt(db_, "INSERT INTO kb_vector_models (source, created_at, model) VALUES (?, ?, ?)")
          .bind(1, source)
          .bind(2, created_at)
          .bind(3, model_fingerprint)
          .run();
    }
    Stmt chunk(db_, "INSERT INTO pdf_chunks (source, page, text) VALUES (?, ?, ?)");
    std::optional<Stmt> vec;
    if (vector_ok_) vec.emplace(db_, "INSERT INTO vec_chunks (chunk_id, embedding) VALUES (?, ?)");
    for (size_t i = 0; i < count; ++i) {
      const DocumentItem& item = item_at(i);
      chunk.reset();
      chunk.bind(1, source).bind(2, int64_t{item.page}).bind(3, item.text).run();
      if (vec) {
        auto blob = vector_blob(item.embedding);
        vec->reset();
        // Reads the id that the pdf_chunks insert just above was given, so this must directly
        // follow it. The shared id is what ties a vector to its text.
        vec->bind(1, int64_t{sqlite3_last_insert_rowid(db_)}).bind_blob(2, blob.data(), blob.size()).run();
      }
    }
  });
}

int64_t Database::count_chunks() {
  std::lock_guard guard(lock_);
  Stmt s(db_, "SELECT COUNT(*) AS n FROM pdf_chunks");
  // COUNT(*) yields exactly one row, even for an empty table, so the result is not tested; the
  // step is still needed before the column can be read.
  s.step();
  return s.integer("n");
}

std::vector<ChunkHit> Database::search_chunks(const std::vector<float>& embedding, int k) {
  if (!vector_ok_ || k <= 0) return {};
  auto blob = vector_blob(embedding);
  std::vector<ChunkHit> out;
  std::lock_guard guard(lock_);
  // The inner query takes the k nearest vectors, then the join adds their text. Vectors without a
  // chunk row drop out, so fewer than k hits may come back. The outer ORDER BY is needed because a
  // join promises no order; the smallest distance comes first.
  Stmt s(db_,
         "SELECT c.source AS source, c.page AS page, c.text AS text, v.distance AS distance "
         "FROM (SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ? AND k = ?) AS v "
         "JOIN pdf_chunks AS c ON c.chunk_id = v.chunk_id ORDER BY v.distance");
  s.bind_blob(1, blob.data(), blob.size()).bind(2, int64_t{k});
  while (s.step()) {
    out.push_back({s.str("source"), static_cast<int>(s.integer("page")), s.str("text"), s.real("distance")});
  }
  return out;
}

std::vector<schema::Reference> Database::list_references() {
  std::vector<schema::Reference> out;
  std::lock_guard guard(lock_);
  // The LEFT JOIN keeps references that have no documents: COUNT(d.source) skips the NULL and
  // gives 0, and COALESCE turns the empty sum into 0. A reference with documents of 12 and 30
  // chunks shows file_count 2 and chunk_count 42.
  Stmt s(db_,
         "SELECT r.path AS path, r.name AS name, COUNT(d.source) AS file_count, "
         "COALESCE(SUM(d.chunks), 0) AS chunk_count, r.added_at AS added_at "
         "FROM kb_references AS r LEFT JOIN kb_documents AS d ON d.reference = r.path "
         "GROUP BY r.path ORDER BY r.added_at DESC");
  while (s.step()) {
    out.push_back({s.str("path"), s.str("name"), s.integer("file_count"), s.integer("chunk_count"), s.str("added_at")});
  }
  return out;
}

void Database::delete_reference(const std::string& path) {
  write([&] {
    // The sources are collected first and the query finalized, since deleting from kb_documents
    // while stepping through it could disturb the rows still to come.
    std::vector<std::string> sources;
    {
      Stmt s(db_, "SELECT source FROM kb_documents WHERE reference = ?");
      s.bind(1, path);
      while (s.step()) sources.push_back(s.str("source"));
    }
    for (const auto& source : sources) delete_source_rows(source);
    Stmt(db_, "DELETE FROM kb_references WHERE path = ?").bind(1, path).run();
  });
}

// A key for lookups in memory only: std::hash may give other values in another build or run, so it
// must not be stored. Different texts can share a key, which is why stored_vectors compares the
// full text.
uint64_t chunk_text_key(std::string_view text) { return std::hash<std::string_view>{}(text); }

namespace {
// The chunks of a source whose vectors were made by a model file: its document row
// and the model record were written by the same store.
constexpr std::string_view kReusableChunks =
    "FROM kb_documents AS d "
    "JOIN kb_vector_models AS m ON m.source = d.source AND m.created_at = d.created_at "
    "JOIN pdf_chunks AS c ON c.source = d.source "
    "WHERE d.source = ? AND m.model = ?";
}  // namespace

std::unordered_map<uint64_t, int64_t> Database::stored_chunks(const std::string& source,
                                                             const std::string& model_fingerprint) {
  std::unordered_map<uint64_t, int64_t> out;
  if (!vector_ok_ || model_fingerprint.empty()) return out;
  std::lock_guard guard(lock_);
  Stmt chunks(db_, "SELECT c.chunk_id AS chunk_id, c.text AS text " + std::string(kReusableChunks) +
                       " ORDER BY c.chunk_id");
  chunks.bind(1, source).bind(2, model_fingerprint);
  while (chunks.step()) out.emplace(chunk_text_key(chunks.str("text")), chunks.integer("chunk_id"));
  return out;
}

// Element i of the result answers chunks[i]; an empty element means there is no usable vector and
// the caller has to do without it. The lock was released since stored_chunks ran, so source,
// model, id and text are all checked again in case the document was replaced in between.
std::vector<std::optional<std::vector<float>>> Database::stored_vectors(const std::string& source,
                                                                      const std::string& model_fingerprint,
                                                                      const std::vector<StoredChunk>& chunks) {
  std::vector<std::optional<std::vector<float>>> out(chunks.size());
  if (!vector_ok_ || model_fingerprint.empty()) return out;
  std::lock_guard guard(lock_);
  // The shared clause already holds parameters 1 and 2, so the added conditions are numbered 3 and
  // 4. The row's existence is the answer; its column is not read.
  Stmt chunk(db_, "SELECT c.chunk_id " + std::string(kReusableChunks) + " AND c.chunk_id = ? AND c.text = ?");
  Stmt vec(db_, "SELECT embedding FROM vec_chunks WHERE chunk_id = ?");
  for (size_t i = 0; i < chunks.size(); ++i) {
    chunk.reset();
    // Dereferences the text pointer, so it must not be null for an entry in chunks.
    chunk.bind(1, source).bind(2, model_fingerprint).bind(3, chunks[i].chunk_id).bind(4, *chunks[i].text);
    if (!chunk.step()) continue;
    vec.reset();
    vec.bind(1, chunks[i].chunk_id);
    if (!vec.step()) continue;
    auto blob = vec.blob("embedding");
    // Guards the memcpy below, which copies blob.size() bytes into a buffer of exactly
    // kEmbeddingDim floats. The copy also has to happen before vec is reset, as the view dies
    // then.
    if (blob.size() != kEmbeddingDim * sizeof(float)) continue;
    std::vector<float> v(kEmbeddingDim);
    std::memcpy(v.data(), blob.data(), blob.size());
    out[i] = std::move(v);
  }
  return out;
}

namespace {

std::string default_sqlite_vec() {
  namespace fs = std::filesystem;
  const fs::path dir = config::executable_dir();
  // An empty result makes load_vector_extension return false, so the service starts without
  // semantic search.
  if (dir.empty()) return "";
  // An installed tree keeps it in lib/ beside bin/; a development build copies it
  // beside the executable.
  std::error_code error;
  const fs::path installed = dir.parent_path() / "lib" / "vec0.so";
  // The error_code form does not throw, so an unreadable lib directory simply leads to the path
  // beside the executable. That one is returned without a check; if the file is absent, loading it
  // fails and vectors are off.
  if (fs::is_regular_file(installed, error)) return installed.string();
  return (dir / "vec0.so").string();
}

}  // namespace

Database& get_db() {
  // Built once, on the first call, even when several threads arrive together. If opening throws,
  // the static stays uninitialized and the next call tries again.
  static Database db = [] {
    const char* env = std::getenv("BRACKEN_SQLITE_VEC");
    // get_paths() creates the data folders before SQLite opens the file in them. A variable that
    // is set but empty is passed on as an empty path, which disables vectors; the default location
    // is used only when it is unset.
    return Database(config::get_paths().database, env ? std::string(env) : default_sqlite_vec());
  }();
  return db;
}

}  // namespace hm::db
