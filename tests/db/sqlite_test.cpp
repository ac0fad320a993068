/*
 * Tests the connection layer on real files: the ids and timestamps it generates, the settings a
 * connection opens with, and what happens when a write or an open fails. Bodies passed to read,
 * write and prepare receive the Connection, and a write commits only if its body returns normally.
 * Checks afterwards go through query on the file, so they see what was committed.
 */
#include "db/sqlite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <regex>
#include <set>

#include "base/busy.hpp"
#include "port/environment.hpp"
#include "support/files.hpp"
#include "support/sql_probe.hpp"
#include "support/temp_dir.hpp"

namespace hm::db {
namespace {

using test::query;

TEST(Identifiers, NewIdIsVersion4Hex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = detail::new_id();
    // The pattern adds up to 32 digits: 12, the version digit 4, 3 more, a variant digit from 8 to
    // b, then 15. There are no hyphens.
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Identifiers, NowIsIsoUtcAndSortsAsTime) {
  auto now = detail::now();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)"))) << now;
  // An instant without a fraction sorts before every later instant of that second.
  EXPECT_LT(std::string("2025-01-31T08:15:42+00:00"), std::string("2025-01-31T08:15:42.000001+00:00"));
}

// Holds only the path. The tests open the database themselves, as some must first put something
// else in its place.
struct SqliteTest : ::testing::Test {
  test::TempDir tmp;
  std::filesystem::path file = tmp.path() / "app.db";
};

TEST_F(SqliteTest, OpensWithTheConnectionSettings) {
  Sqlite sqlite(file);
  struct Case {
    const char* pragma;
    // A negative cache_size is a size in KiB rather than pages, so -32768 means 32 MiB. Foreign
    // keys are a per-connection setting in SQLite, and cascading deletes depend on it.
    int64_t value;
  } cases[] = {{"PRAGMA foreign_keys", 1}, {"PRAGMA cache_size", -32768}};
  for (const auto& c : cases) {
    const auto value = sqlite.read([&](Connection& connection) {
      Statement s(connection, c.pragma);
      s.step();
      return s.integer(std::string(c.pragma).substr(7));
    });
    EXPECT_EQ(value, c.value) << c.pragma;
  }
}

TEST_F(SqliteTest, AFailedWriteLeavesNothingAndNoTransactionOpen) {
  Sqlite sqlite(file);
  sqlite.write([](Connection& c) { c.exec("CREATE TABLE t (x INTEGER)"); });
  // Not derived from std::exception, which shows that the rollback does not depend on the type
  // thrown.
  struct NotSql {};
  EXPECT_THROW(sqlite.write([](Connection& c) {
                 c.exec("INSERT INTO t VALUES (1)");
                 throw NotSql{};
               }),
               NotSql);  // the body's own exception, rethrown as it is
  EXPECT_THROW(sqlite.write([](Connection& c) {
                 c.exec("INSERT INTO t VALUES (2)");
                 // The statement has one parameter, so the second bind throws before run. The row
                 // with 2 was already inserted by then and must be rolled back with the rest.
                 Statement(c, "INSERT INTO t VALUES (?)").bind(1, "three").bind(2, int64_t{4}).run();
               }),
               std::runtime_error);  // no parameter 2
  EXPECT_EQ(query(file, "SELECT count(*) FROM t"), "0");
  // The next write begins a transaction of its own and commits it.
  EXPECT_EQ(sqlite.write([](Connection& c) {
    c.exec("INSERT INTO t VALUES (5)");
    // The result of the body becomes the result of write. It is 1 because both earlier inserts
    // were undone and the table is empty again.
    return c.last_insert_rowid();
  }),
            1);
  EXPECT_EQ(query(file, "SELECT group_concat(x) FROM t"), "5");
}

TEST_F(SqliteTest, NotADatabaseFailsToPrepare) {
  // A full 4096 bytes without the SQLite header, so the file is neither empty, which SQLite would
  // accept as a new database, nor valid.
  std::ofstream(file) << std::string(4096, 'x');
  try {
    Sqlite sqlite(file);
    sqlite.prepare([](Connection& c) { c.exec("CREATE TABLE IF NOT EXISTS t (x)"); });
    ADD_FAILURE() << "prepared";
  } catch (const std::runtime_error& e) {
    // The message has to name the file, and the trailing colon leaves room for the cause.
    EXPECT_THAT(e.what(), ::testing::HasSubstr("cannot prepare database " + file.string() + ": "));
  }
}

// Another process holding the writer's lock (a second service on the same data
// directory; here another connection): a write, even one that reads first, waits
// for it, then fails as Busy with a message that says so, having changed nothing.
TEST_F(SqliteTest, WriteThatWaitsOnAnotherProcessFailsAsBusy) {
  Sqlite sqlite(file);
  sqlite.write([](Connection& c) { c.exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1)"); });
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(port::path_to_utf8(file).c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the writer's lock at once, and the open transaction holds it until the
  // ROLLBACK below.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr), SQLITE_OK);
  try {
    sqlite.write([](Connection& c) {
      // Reading first covers the case where a transaction begun as a reader would have to upgrade
      // to a writer halfway through.
      Statement(c, "SELECT count(*) AS n FROM t").run();
      c.exec("INSERT INTO t VALUES (3)");
    });
    ADD_FAILURE() << "written while another process held the lock";
  } catch (const Busy& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("in use by another process"));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not reported as busy: " << e.what();
  }
  // The lock must be released before the last write, which shows that the connection still works
  // after Busy.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // Neither the 2 that was rolled back nor the refused 3 is there.
  EXPECT_EQ(query(file, "SELECT group_concat(x) FROM t"), "1");
  sqlite.write([](Connection& c) { c.exec("INSERT INTO t VALUES (4)"); });
  EXPECT_EQ(query(file, "SELECT group_concat(x) FROM t"), "1,4");
}

// SQLite would wait on a named pipe at its first read of the file.
TEST_F(SqliteTest, NamedPipeInTheDatabasesPlaceIsRefusedAtOnce) {
  test::make_fifo(file);
  bool refused = false;
  // The attempt runs inside a helper that reports whether it returned without waiting for a
  // writer, so the outcome is carried out in refused and checked afterwards.
  const bool prompt = test::returns_without_pipe_writer({file}, [&] {
    try {
      Sqlite sqlite(file);
      sqlite.read([](Connection& c) { Statement(c, "SELECT count(*) FROM sqlite_master").run(); });
    } catch (const std::runtime_error& e) {
      refused = std::string(e.what()).find("not a regular file") != std::string::npos;
    }
  });
  EXPECT_TRUE(prompt) << "the database waited on the named pipe";
  EXPECT_TRUE(refused);
}

TEST_F(SqliteTest, LoadsExtensionsThroughTheCallOnly) {
  Sqlite sqlite(file);
  // An empty path or a missing file gives false, not an exception, so a caller can carry on
  // without the extension.
  EXPECT_FALSE(sqlite.load_extension(""));
  EXPECT_FALSE(sqlite.load_extension((tmp.path() / "missing.so").string()));
  EXPECT_TRUE(sqlite.load_extension(HM_DEFAULT_SQLITE_VEC));
  // SQL itself can load nothing.
  EXPECT_THROW(sqlite.read([](Connection& c) {
    // Tried after a successful load and with the same library, so the refusal cannot come from a
    // bad path, and it shows that the call did not leave loading open to SQL.
    Statement(c, "SELECT load_extension(?)").bind(1, HM_DEFAULT_SQLITE_VEC).run();
  }),
               std::runtime_error);
}

}  // namespace
}  // namespace hm::db
