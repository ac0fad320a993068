/*
 * Wraps the SQLite C API in owning types that turn error codes into exceptions, and supplies the
 * ids and timestamps that stores write. Sqlite opens and configures the connection, then lends it
 * to a body as a Connection, from which Statement and BlobReader take the raw handle. Both must be
 * destroyed before the body ends, since they use the connection without locking it themselves.
 * Failures pass through fail or exec, which separate a file locked by another process (Busy) from
 * other errors.
 */
#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <stdexcept>

#include "base/busy.hpp"
#include "config.hpp"
#include "port/data_file.hpp"
#include "port/environment.hpp"
#include "port/time.hpp"

namespace hm::db {
namespace {

class SqliteError : public std::runtime_error {
 public:
  // sqlite3_errmsg points into memory that the next call on the connection may overwrite, so the
  // text is copied into the exception at once.
  SqliteError(sqlite3* db, std::string_view what)
      : std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory")) {}
};

// How long a use waits for a lock that another connection to the file (another
// process) holds, before it gives up.
constexpr int kBusyTimeoutMs = 5000;

// SQLITE_BUSY (in any extended form): another process held the file's lock for the
// whole busy time-out.
bool busy(int rc) { return (rc & 0xff) == SQLITE_BUSY; }

[[noreturn]] void throw_busy() {
  throw Busy("The database is in use by another process on the same data directory, which kept it locked for " +
             std::to_string(kBusyTimeoutMs / 1000) + " seconds; nothing was changed, try again");
}

[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what) {
  // Tested first so that callers can catch Busy and try again, whichever SQLite call met the lock.
  if (busy(rc)) throw_busy();
  throw SqliteError(db, what);
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is copied before sqlite3_free releases it; SQLite may also leave err null, and
    // then the connection's own message is used.
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    if (busy(rc)) throw_busy();
    throw std::runtime_error(msg);
  }
}

}  // namespace

void Connection::exec(const char* sql) { db::exec(db_, sql); }

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// The result is ignored on purpose: SQLite may already have rolled back by itself after some
// errors, and ROLLBACK then fails with nothing left to undo.
void Connection::rollback() { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

Statement::Statement(Connection& connection, std::string_view sql) : db_(connection.db_) {
  // Compiles only the first statement in `sql`, as the tail pointer is not asked for;
  // Connection::exec runs several. On failure SQLite sets st_ to null, so nothing needs
  // finalizing.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st_, nullptr);
  if (rc != SQLITE_OK) fail(db_, rc, "prepare");
}

Statement::~Statement() { sqlite3_finalize(st_); }

Statement& Statement::bind(int i, std::string_view s) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary such as the
  // result of detail::now() may be bound. A view with a null data pointer binds NULL, not an empty
  // text.
  check(sqlite3_bind_text64(st_, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int i, const std::optional<std::string>& s) {
  if (!s) check(sqlite3_bind_null(st_, i));
  else bind(i, std::string_view(*s));
  return *this;
}

Statement& Statement::bind(int i, int64_t v) {
  check(sqlite3_bind_int64(st_, i, v));
  return *this;
}

Statement& Statement::bind_blob(int i, const void* data, size_t n) {
  check(sqlite3_bind_blob64(st_, i, data, n, SQLITE_TRANSIENT));
  return *this;
}

void Statement::reset() {
  // sqlite3_reset repeats the error of the last step, which step() has already thrown, so its
  // result is not checked.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

bool Statement::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) {
    // Names are collected at the first row and kept across reset(). Until a row has arrived,
    // index() finds no column and throws.
    if (names_.empty()) {
      for (int c = 0; c < sqlite3_column_count(st_); ++c) names_.emplace_back(sqlite3_column_name(st_, c));
    }
    return true;
  }
  if (rc == SQLITE_DONE) return false;
  fail(db_, rc, "step");
}

void Statement::run() {
  while (step()) {
  }
}

std::optional<std::string> Statement::text(std::string_view col) const {
  int c = index(col);
  // The type is asked before sqlite3_column_text, which may convert the value and leave its type
  // undefined. The byte count comes after it, so that it measures the UTF-8 text and includes any
  // embedded zero bytes.
  if (sqlite3_column_type(st_, c) == SQLITE_NULL) return std::nullopt;
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, c));
  return std::string(p, sqlite3_column_bytes(st_, c));
}

// NULL reads as 0 here, and as 0.0 in real(); text() is the reader that tells NULL apart.
int64_t Statement::integer(std::string_view col) const { return sqlite3_column_int64(st_, index(col)); }

double Statement::real(std::string_view col) const { return sqlite3_column_double(st_, index(col)); }

std::string_view Statement::blob(std::string_view col) const {
  int c = index(col);
  auto p = static_cast<const char*>(sqlite3_column_blob(st_, c));
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both give an
  // empty view.
  return p ? std::string_view(p, sqlite3_column_bytes(st_, c)) : std::string_view();
}

int Statement::index(std::string_view col) const {
  // When two result columns share a name, the first one wins; a join needs aliases to reach the
  // second.
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == col) return static_cast<int>(i);
  throw std::logic_error("no column " + std::string(col));
}

void Statement::check(int rc) {
  if (rc != SQLITE_OK) fail(db_, rc, "bind");
}

BlobReader::BlobReader(Connection& connection, const char* table, const char* column, int64_t rowid)
    : db_(connection.db_) {
  // On failure SQLite leaves no handle to close.
  const int rc = sqlite3_blob_open(db_, "main", table, column, rowid, 0, &blob_);
  if (rc != SQLITE_OK) fail(db_, rc, "open blob");
  size_ = static_cast<size_t>(sqlite3_blob_bytes(blob_));
}

BlobReader::~BlobReader() { sqlite3_blob_close(blob_); }

void BlobReader::read(void* out, size_t n, size_t offset) const {
  // Checking n first keeps size_ - n from wrapping, and offset + n is never formed, so it cannot
  // overflow. With size_ 100, n 40 and offset 70, 70 > 60 throws; offset 60 reads exactly to the
  // end.
  if (n > size_ || offset > size_ - n) throw std::runtime_error("read blob: beyond its end");
  const int rc = sqlite3_blob_read(blob_, out, static_cast<int>(n), static_cast<int>(offset));
  if (rc != SQLITE_OK) fail(db_, rc, "read blob");
}

Sqlite::Sqlite(const std::filesystem::path& path) : path_(path) {
  const std::string name = port::path_to_utf8(path);
  // SQLite would wait on a named pipe in the file's place at its first read.
  std::error_code ec;
  if (path != ":memory:" && std::filesystem::exists(path, ec) && !port::is_regular_file(path)) {
    throw std::runtime_error("cannot open database " + name + ": not a regular file");
  }
  sqlite3* db = nullptr;
  // SQLite takes a file name in UTF-8 on every platform.
  int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // SQLite usually hands back a handle even when opening fails. Its message must be copied first,
  // and the handle closed here because the destructor does not run for a constructor that throws.
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("cannot open database " + name + ": " + msg);
  }
  try {
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    exec(db, "PRAGMA foreign_keys = ON");
    // A vector search reads every stored vector: SQLite's default 2 MB page cache
    // would read them from the file each time (3 KB a chunk; 32 MB keeps ~10,000).
    exec(db, "PRAGMA cache_size = -32768");
  } catch (const std::exception& e) {
    sqlite3_close(db);
    prepare_failed(e);
  }
  db_ = db;
}

Sqlite::~Sqlite() { sqlite3_close(db_); }

bool Sqlite::load_extension(const std::string& path) {
  if (path.empty()) return false;
  port::MutexLock lock(mu_);
  // Enables loading through the C API only, never through SQL's load_extension().
  if (sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr) != SQLITE_OK) return false;
  char* err = nullptr;
  int rc = sqlite3_load_extension(db_, path.c_str(), nullptr, &err);
  sqlite3_free(err);
  // Runs whether or not the library loaded, so a failed load does not leave loading enabled. If
  // switching off fails, the result is false even though the library may be loaded.
  int off = sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  return rc == SQLITE_OK && off == SQLITE_OK;
}

void Sqlite::prepare_failed(const std::exception& e) const {
  throw std::runtime_error("cannot prepare database " + port::path_to_utf8(path_) + ": " + e.what());
}

Sqlite& get_sqlite() {
  // Initialisation of a local static is thread-safe; if opening throws, the next call tries again.
  static Sqlite sqlite(config::get_paths().database);
  return sqlite;
}

namespace detail {

std::string new_id() {
  // One generator per thread, so no lock is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t hi = rng(), lo = rng();
  hi = (hi & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // RFC 4122 variant
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(32, '0');
  // Takes four bits at a time from the top: i = 0 shifts by 60, i = 15 by 0. At i = 12 the shift
  // is 12, which picks the version bits, so out[12] is '4'; out[16] is 8, 9, a or b.
  for (int i = 0; i < 16; ++i) out[i] = hex[(hi >> (60 - 4 * i)) & 0xF];
  for (int i = 0; i < 16; ++i) out[16 + i] = hex[(lo >> (60 - 4 * i)) & 0xF];
  return out;
}

std::string now() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = floor<seconds>(now);
  auto micros = duration_cast<microseconds>(now - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  const std::tm tm = port::utc_calendar(t);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // Six padded digits keep text order equal to time order: 1234 microseconds become ".001234".
  // Leaving out a zero fraction keeps it too, since '+' sorts before '.'.
  if (micros != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
    out += frac;
  }
  out += "+00:00";
  return out;
}

}  // namespace detail

}  // namespace hm::db
