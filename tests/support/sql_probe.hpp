#pragma once
// The database file read and written from outside the service's objects, on a
// connection of its own: what a test sees of the file itself.
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "port/environment.hpp"

namespace hm::test {

// Runs `sql` and returns the first column of every row, joined by '|', or "SQL
// error: " and SQLite's message. Waits for a write of the service under way to
// end. With `vectors`, sqlite-vec is loaded first, for queries of vec_chunks.
inline std::string query(const std::filesystem::path& file, const std::string& sql, bool vectors = false) {
  sqlite3* db = nullptr;
  sqlite3_open(port::path_to_utf8(file).c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  if (vectors) {
    sqlite3_enable_load_extension(db, 1);
    sqlite3_load_extension(db, HM_DEFAULT_SQLITE_VEC, nullptr, nullptr);
  }
  std::string out;
  char* error = nullptr;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* o, int, char** v, char**) {
        auto& s = *static_cast<std::string*>(o);
        if (!s.empty()) s += "|";
        s += v[0] ? v[0] : "NULL";
        return 0;
      },
      &out, &error);
  if (error) {
    out = std::string("SQL error: ") + error;
    sqlite3_free(error);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace hm::test
