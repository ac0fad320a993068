#pragma once
// The database file read and written from outside the service's objects, on a
// connection of its own: what a test sees of the file itself.
#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace hm::test {

// Runs `sql` and returns the first column of every row, joined by '|'. Waits for
// a write of the service under way to end.
inline std::string query(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  std::string out;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* o, int, char** v, char**) {
        auto& s = *static_cast<std::string*>(o);
        if (!s.empty()) s += "|";
        s += v[0] ? v[0] : "NULL";
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

}  // namespace hm::test
