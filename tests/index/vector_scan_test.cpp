#include "index/vector_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "index/sqlite_vec_index.hpp"
#include "support/temp_dir.hpp"

namespace hm::index {
namespace {

struct VectorScanTest : ::testing::Test {
  test::TempDir tmp;
  db::Sqlite sqlite{tmp.path() / "app.db"};
  SqliteVecIndex index{sqlite, HM_DEFAULT_SQLITE_VEC};
  std::mt19937 rng{7};

  std::vector<float> random_vector() {
    std::normal_distribution<float> normal;
    std::vector<float> v(kEmbeddingDim);
    for (auto& x : v) x = normal(rng);
    return v;
  }

  // sqlite-vec's own answer.
  std::vector<NearVector> asked(const std::vector<float>& q, size_t k) {
    return sqlite.read([&](db::Connection& c) {
      db::Statement s(c,
                      "SELECT chunk_id, distance FROM vec_chunks WHERE embedding MATCH ? AND k = ? ORDER BY distance");
      s.bind_blob(1, q.data(), q.size() * sizeof(float)).bind(2, static_cast<int64_t>(k));
      std::vector<NearVector> out;
      while (s.step()) out.push_back({s.integer("chunk_id"), static_cast<float>(s.real("distance"))});
      return out;
    });
  }

  std::vector<NearVector> scanned(const std::vector<float>& q, size_t k) {
    return sqlite.read([&](db::Connection& c) {
      auto scan = VectorScan::open(c, "vec_chunks", kEmbeddingDim);
      if (!scan) throw std::runtime_error("the scan does not know this sqlite-vec");
      auto found = scan->nearest(c, q.data(), k);
      if (!found) throw std::runtime_error("the scan gave up on the stored data");
      return *found;
    });
  }
};

// The same distances in the same order; the same rows, where rows of equal distance
// (which neither orders) may come in either order, and those at the cut of k may
// be others.
void expect_same(const std::vector<NearVector>& scanned, const std::vector<NearVector>& asked, size_t k,
                 const std::string& what) {
  ASSERT_EQ(scanned.size(), asked.size()) << what;
  for (size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(scanned[i].distance, asked[i].distance) << what << ", hit " << i;
  for (size_t first = 0, end = 0; first < asked.size(); first = end) {
    std::vector<int64_t> ours, theirs;
    for (end = first; end < asked.size() && asked[end].distance == asked[first].distance; ++end) {
      ours.push_back(scanned[end].rowid);
      theirs.push_back(asked[end].rowid);
    }
    if (end == k) break;
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs) << what << ", hits " << first << " to " << end - 1;
  }
}

// Three storage chunks (the last partly filled), with rows removed here and there
// and a whole run of them, so that the scan skips slots and whole pieces: the
// scan's hits and distances are sqlite-vec's, for k from 1 to more than there are.
TEST_F(VectorScanTest, FindsWhatSqliteVecFindsWithItsDistances) {
  ASSERT_TRUE(index.scans_vectors()) << "the scan does not know the pinned sqlite-vec";
  std::vector<std::vector<float>> stored;
  sqlite.write([&](db::Connection& c) {
    db::Statement insert(c, "INSERT INTO vec_chunks (chunk_id, embedding) VALUES (?, ?)");
    for (int64_t id = 1; id <= 2600; ++id) {
      stored.push_back(random_vector());
      insert.reset();
      insert.bind(1, id * 3).bind_blob(2, stored.back().data(), kEmbeddingDim * sizeof(float)).run();
    }
    c.exec("DELETE FROM vec_chunks WHERE chunk_id % 7 = 0 OR (chunk_id BETWEEN 3300 AND 3700)");
  });
  std::vector<std::pair<std::string, std::vector<float>>> queries = {
      {"random", random_vector()}, {"a stored vector", stored[5]}, {"a removed vector", stored[6]}};
  auto near = stored[100];
  near[0] += 1e-3f;
  queries.push_back({"beside a stored vector", near});
  for (const auto& [what, q] : queries) {
    for (size_t k : {1, 5, 20, 3000}) {
      expect_same(scanned(q, k), asked(q, k), k, what + ", k = " + std::to_string(k));
    }
  }
  EXPECT_EQ(scanned(queries[1].second, 1)[0].distance, 0.f);
  size_t kept = 0;
  for (int64_t id = 3; id <= 7800; id += 3) kept += id % 7 != 0 && (id < 3300 || id > 3700);
  EXPECT_EQ(scanned(queries[0].second, 3000).size(), kept);
}

// Stored sets that reach the scan's margin and its reading of the storage, one after
// another in the same table (each set removes the one before, so later sets are
// read past chunks whose every slot is empty): unit vectors crowded round one point
// (as an embedding model's, whose distances differ in their last bits), vectors of
// large and of tiny magnitude, repeated vectors (ties), a zero query, and vectors
// whose distances differ only in their rounding.
TEST_F(VectorScanTest, FindsWhatSqliteVecFindsAtTheEdges) {
  ASSERT_TRUE(index.scans_vectors()) << "the scan does not know the pinned sqlite-vec";
  auto unit = [](std::vector<float> v) {
    double norm = 0;
    for (float x : v) norm += double{x} * x;
    for (auto& x : v) x = static_cast<float>(x / std::sqrt(norm));
    return v;
  };
  auto scaled = [](std::vector<float> v, float by) {
    for (auto& x : v) x *= by;
    return v;
  };
  const std::vector<float> centre = unit(random_vector());
  auto crowded = [&] {
    std::normal_distribution<float> noise(0.0f, 1e-3f);
    auto v = centre;
    for (auto& x : v) x += noise(rng);
    return unit(v);
  };
  struct Set {
    std::string name;
    std::function<std::vector<float>(int)> stored;
    std::vector<float> query;
  };
  const std::vector<float> repeated = random_vector();
  const std::vector<Set> sets = {
      {"unit vectors round one point", [&](int) { return crowded(); }, crowded()},
      {"unit vectors, the query far away", [&](int) { return crowded(); }, scaled(centre, -1.0f)},
      {"large magnitude", [&](int) { return scaled(random_vector(), 1e4f); }, scaled(random_vector(), 1e4f)},
      {"tiny magnitude", [&](int) { return scaled(random_vector(), 1e-4f); }, scaled(random_vector(), 1e-4f)},
      {"repeated vectors", [&](int i) { return i % 3 == 0 ? random_vector() : repeated; }, random_vector()},
      {"a zero query", [&](int) { return random_vector(); }, std::vector<float>(kEmbeddingDim, 0.0f)},
      // The same terms in another order: the distances differ only in how their
      // sums round, so the ranking sum and sqlite-vec's disagree at every cut.
      {"one vector's components shuffled, a zero query",
       [&](int) {
         auto v = repeated;
         std::shuffle(v.begin(), v.end(), rng);
         return v;
       },
       std::vector<float>(kEmbeddingDim, 0.0f)},
  };
  int64_t next_id = 1;
  for (const auto& set : sets) {
    sqlite.write([&](db::Connection& c) {
      c.exec("DELETE FROM vec_chunks");
      db::Statement insert(c, "INSERT INTO vec_chunks (chunk_id, embedding) VALUES (?, ?)");
      for (int i = 0; i < 1300; ++i) {
        const auto v = set.stored(i);
        insert.reset();
        insert.bind(1, next_id++).bind_blob(2, v.data(), kEmbeddingDim * sizeof(float)).run();
      }
    });
    for (size_t k : {1, 5, 50}) {
      expect_same(scanned(set.query, k), asked(set.query, k), k, set.name + ", k = " + std::to_string(k));
    }
  }
}

TEST_F(VectorScanTest, EmptyTable) {
  EXPECT_TRUE(scanned(random_vector(), 5).empty());
  EXPECT_TRUE(asked(random_vector(), 5).empty());
}

// The knowledge index's search gives the same hits whichever way it finds them;
// a vector whose chunk row is gone is dropped, not replaced by the next one.
TEST_F(VectorScanTest, KnowledgeSearchJoinsTheHitsToTheirChunks) {
  std::vector<DocumentItem> items;
  for (int i = 0; i < 40; ++i) items.push_back({1 + i / 10, "chunk " + std::to_string(i), random_vector()});
  index.add_document("/refs/a/manual.pdf", "/refs/a", 4, items);
  const auto q = items[3].embedding;
  const auto hits = index.search_chunks(q, 5);
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0].text, "chunk 3");
  EXPECT_EQ(hits[0].source, "/refs/a/manual.pdf");
  EXPECT_EQ(hits[0].page, 1);

  const auto expected = asked(q, 5);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(hits[i].text, "chunk " + std::to_string(expected[i].rowid - 1)) << "hit " << i;
    EXPECT_EQ(hits[i].distance, expected[i].distance) << "hit " << i;
  }
  sqlite.write([&](db::Connection& c) { c.exec("DELETE FROM pdf_chunks WHERE text = 'chunk 3'"); });
  const auto after = index.search_chunks(q, 5);
  ASSERT_EQ(after.size(), 4u);
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].text, hits[i + 1].text);
    EXPECT_EQ(after[i].distance, hits[i + 1].distance);
  }
}

// A table that another sqlite-vec version made keeps sqlite-vec's own query, with the
// same hits.
TEST_F(VectorScanTest, AnotherVersionsTableKeepsSqliteVecsQuery) {
  std::vector<DocumentItem> items;
  for (int i = 0; i < 30; ++i) items.push_back({1, "chunk " + std::to_string(i), random_vector()});
  index.add_document("/refs/a/notes.txt", "/refs/a", 1, items);
  const auto q = random_vector();
  const auto scanned_hits = index.search_chunks(q, 5);
  sqlite.write([](db::Connection& c) {
    c.exec("UPDATE vec_chunks_info SET value = 'v0.1.8' WHERE key = 'CREATE_VERSION'");
  });

  db::Sqlite reopened(tmp.path() / "app.db");
  SqliteVecIndex older(reopened, HM_DEFAULT_SQLITE_VEC);
  EXPECT_FALSE(older.scans_vectors());
  const auto asked_hits = older.search_chunks(q, 5);
  ASSERT_EQ(asked_hits.size(), 5u);
  for (size_t i = 0; i < asked_hits.size(); ++i) {
    EXPECT_EQ(asked_hits[i].text, scanned_hits[i].text) << "hit " << i;
    EXPECT_EQ(asked_hits[i].distance, scanned_hits[i].distance) << "hit " << i;
  }
}

}  // namespace
}  // namespace hm::index
