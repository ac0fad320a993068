#pragma once
// The service's one SQLite connection and the one lock that serialises its use.
//
// Every use runs under the lock, from its first statement to its last: write()
// as one transaction (rolled back on any failure, which then goes to the caller, so
// the file holds exactly what it held before), read() on committed data. The lock
// is not re-entrant: a body must not call write() or read() again. Results leave
// a body as plain values; a Connection or Statement never does.
//
// Another process may use the same file (a second service on the same data
// directory). A use waits up to 5 s for a lock that process holds, then throws
// hm::Busy (base/busy.hpp) with a message that says so; a write() takes the
// writer's lock at its start (BEGIN IMMEDIATE), so that it waits there, never
// half-way, and fails having changed nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

struct sqlite3;
struct sqlite3_blob;
struct sqlite3_stmt;

namespace hm::db {

class Sqlite;

// The connection as a write() or read() body sees it: the lock is held while it
// exists.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs `sql` (one or more statements, no parameters); throws on failure.
  void exec(const char* sql);
  // The rowid of the last row this connection inserted.
  int64_t last_insert_rowid() const;

 private:
  friend class Sqlite;
  friend class Statement;
  friend class BlobReader;
  explicit Connection(sqlite3* db) : db_(db) {}
  void rollback();  // never fails; undoes the open transaction, if any

  sqlite3* const db_;
};

// A prepared statement with bound parameters (1-based); columns are read by name.
// Throws std::runtime_error on any SQLite failure.
class Statement {
 public:
  Statement(Connection& connection, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Texts and blobs go to SQLite whole (64-bit sizes): one beyond its limit is
  // refused instead of being cut short.
  Statement& bind(int i, std::string_view s);
  Statement& bind(int i, const std::string& s) { return bind(i, std::string_view(s)); }
  Statement& bind(int i, const char* s) { return bind(i, std::string_view(s)); }
  Statement& bind(int i, const std::optional<std::string>& s);  // nothing: NULL
  Statement& bind(int i, int64_t v);
  Statement& bind_blob(int i, const void* data, size_t n);

  // Back to before the first row, bindings cleared.
  void reset();
  // Advances to the next row; false when done.
  bool step();
  // Steps through every row.
  void run();

  std::optional<std::string> text(std::string_view col) const;  // NULL: nothing
  std::string str(std::string_view col) const { return text(col).value_or(""); }
  int64_t integer(std::string_view col) const;
  double real(std::string_view col) const;
  // The column's bytes; valid until the next step or reset.
  std::string_view blob(std::string_view col) const;

 private:
  int index(std::string_view col) const;
  void check(int rc);

  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  std::vector<std::string> names_;
};

// One blob of one row, read in pieces (SQLite's incremental blob I/O), so that a
// large blob is never copied whole. Read-only. Throws std::runtime_error on any
// SQLite failure, a missing row included.
class BlobReader {
 public:
  BlobReader(Connection& connection, const char* table, const char* column, int64_t rowid);
  ~BlobReader();
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;

  size_t size() const { return size_; }
  // Copies the `n` bytes at `offset` into `out`.
  void read(void* out, size_t n, size_t offset) const;

 private:
  sqlite3* db_;
  sqlite3_blob* blob_ = nullptr;
  size_t size_ = 0;
};

class Sqlite {
 public:
  // Opens `path` (created when missing; ":memory:" for a database in memory) with
  // foreign keys on and a page cache that holds a vector search's reads. Throws
  // when the file cannot be opened.
  explicit Sqlite(const std::filesystem::path& path);
  ~Sqlite();
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  // Loads the SQLite extension library at `path` into the connection; false when
  // it cannot be (an empty path included). SQL's load_extension() stays off.
  bool load_extension(const std::string& path) EXCLUDES(mu_);

  // Runs body(Connection&) as one transaction and returns what it returns.
  template <class Body>
  auto write(Body&& body) EXCLUDES(mu_);
  // Runs body(Connection&) under the lock, outside any transaction.
  template <class Body>
  auto read(Body&& body) EXCLUDES(mu_);
  // write() for the tables a store keeps, made when missing before the store is
  // used: a failure (the file is not a database, say) is thrown as "cannot prepare
  // database <path>: <reason>".
  template <class Body>
  void prepare(Body&& body) EXCLUDES(mu_);

 private:
  [[noreturn]] void prepare_failed(const std::exception& e) const;

  const std::filesystem::path path_;
  port::Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_) = nullptr;  // even its value is read under mu_ only
};

template <class Body>
auto Sqlite::write(Body&& body) {
  port::MutexLock lock(mu_);
  Connection c(db_);
  c.exec("BEGIN IMMEDIATE");
  try {
    if constexpr (std::is_void_v<decltype(body(c))>) {
      body(c);
      c.exec("COMMIT");
    } else {
      auto result = body(c);
      c.exec("COMMIT");
      return result;
    }
  } catch (...) {
    // Whatever the body throws, the transaction must not stay open; the failure
    // itself goes on to the caller unchanged.
    c.rollback();
    throw;
  }
}

template <class Body>
auto Sqlite::read(Body&& body) {
  port::MutexLock lock(mu_);
  Connection c(db_);
  return body(c);
}

template <class Body>
void Sqlite::prepare(Body&& body) {
  try {
    write(std::forward<Body>(body));
  } catch (const std::exception& e) {
    prepare_failed(e);
  }
}

// The process's connection, on get_paths().database, opened on the first call (at
// start-up).
Sqlite& get_sqlite();

namespace detail {
// 32 lower-case hex digits of a random version-4 UUID.
std::string new_id();
// Current UTC instant, e.g. 2025-01-31T08:15:42.123456+00:00 (fraction left out
// when the microseconds are zero).
std::string now();
}  // namespace detail

}  // namespace hm::db
