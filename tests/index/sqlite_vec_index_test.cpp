#include "index/sqlite_vec_index.hpp"

#include <gtest/gtest.h>

#include <map>

#include "db/chat_store.hpp"
#include "support/temp_dir.hpp"
#include "support/sql_probe.hpp"

namespace hm::index {
namespace {

using test::query;

struct SqliteVecIndexTest : ::testing::Test {
  test::TempDir tmp;
  std::filesystem::path file = tmp.path() / "app.db";
  db::Sqlite sqlite{file};
};

std::vector<float> unit(int axis) {
  std::vector<float> v(768, 0.f);
  v[axis] = 1.f;
  return v;
}

// The file as the service makes it: the chat store's tables, then the index's.
TEST_F(SqliteVecIndexTest, CreatesSchemaAndReopensUnchanged) {
  {
    db::ChatStore chats(sqlite);
    SqliteVecIndex index(sqlite, HM_DEFAULT_SQLITE_VEC);
    EXPECT_TRUE(index.vectors_available());
    chats.create_conversation("kept", std::nullopt);
    index.add_reference("/refs/kept", "kept");
  }
  auto objects = query(file, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND "
                             "name NOT LIKE 'vec_chunks_%' ORDER BY name");
  EXPECT_EQ(objects,
            "conversations|idx_chunks_source|idx_messages_conversation|kb_documents|kb_references|"
            "kb_vector_models|messages|pdf_chunks|settings|vec_chunks");
  auto schema_before = query(file, "SELECT group_concat(sql, ';') FROM sqlite_master");
  EXPECT_EQ(query(file, "SELECT sql FROM sqlite_master WHERE name = 'vec_chunks'"),
            "CREATE VIRTUAL TABLE vec_chunks USING vec0(chunk_id INTEGER PRIMARY KEY, embedding FLOAT[768])");
  db::Sqlite reopened(file);
  db::ChatStore chats(reopened);
  SqliteVecIndex index(reopened, HM_DEFAULT_SQLITE_VEC);
  EXPECT_EQ(query(file, "SELECT group_concat(sql, ';') FROM sqlite_master"), schema_before);
  EXPECT_EQ(chats.list_conversations().size(), 1u);
  EXPECT_EQ(index.list_references().size(), 1u);
}

TEST_F(SqliteVecIndexTest, ReducedModeWithoutExtension) {
  SqliteVecIndex index(sqlite, (tmp.path() / "missing-vec0.so").string());
  EXPECT_FALSE(index.vectors_available());
  EXPECT_EQ(query(file, "SELECT count(*) FROM sqlite_master WHERE name = 'vec_chunks'"), "0");
  index.add_document("/docs/a.txt", "/docs", 1, {{1, "text", {}}});
  EXPECT_EQ(index.count_chunks(), 1);
  EXPECT_TRUE(index.search_chunks(std::vector<float>(768, 0.f), 5).empty());
}

TEST_F(SqliteVecIndexTest, MigratesOldDocumentsTable) {
  query(file,
        "CREATE TABLE kb_documents (source TEXT PRIMARY KEY, pages INTEGER NOT NULL, chunks INTEGER NOT NULL, "
        "created_at TEXT NOT NULL); INSERT INTO kb_documents VALUES ('/old.pdf', 3, 7, '2024-01-01T00:00:00+00:00')");
  SqliteVecIndex index(sqlite, "");
  EXPECT_EQ(query(file, "SELECT source || ',' || pages || ',' || chunks || ',' || ifnull(reference, 'NULL') "
                        "FROM kb_documents"),
            "/old.pdf,3,7,NULL");
}

TEST_F(SqliteVecIndexTest, KnowledgeBaseStore) {
  SqliteVecIndex index(sqlite, HM_DEFAULT_SQLITE_VEC);
  ASSERT_TRUE(index.vectors_available());
  index.add_reference("/refs/a", "a");
  index.add_reference("/refs/a", "renamed");  // first registration wins
  index.add_reference("/refs/b", "b");
  index.add_document("/refs/a/x.txt", "/refs/a", 1, {{1, "x one", unit(0)}, {1, "x two", unit(1)}});
  index.add_document("/refs/b/y.pdf", "/refs/b", 2, {{2, "y", unit(2)}});
  auto last_before = query(file, "SELECT max(chunk_id) FROM pdf_chunks");

  auto hits = index.search_chunks(unit(1), 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].text, "x two");
  EXPECT_DOUBLE_EQ(hits[0].distance, 0.0);

  // Storing the file again replaces its chunks; moving it changes the counts.
  index.add_document("/refs/a/x.txt", "/refs/b", 1, {{1, "x new", unit(3)}});
  auto refs = index.list_references();
  ASSERT_EQ(refs.size(), 2u);
  std::map<std::string, schema::Reference> by_path;
  for (auto& r : refs) by_path[r.path] = r;
  EXPECT_EQ(by_path["/refs/a"].name, "a");
  EXPECT_EQ(by_path["/refs/a"].file_count, 0);
  EXPECT_EQ(by_path["/refs/a"].chunk_count, 0);
  EXPECT_EQ(by_path["/refs/b"].file_count, 2);
  EXPECT_EQ(by_path["/refs/b"].chunk_count, 2);
  EXPECT_GT(std::stoll(query(file, "SELECT min(chunk_id) FROM pdf_chunks WHERE text = 'x new'")),
            std::stoll(last_before));  // ids never reused

  index.delete_reference("/refs/b/");  // trailing separator: not the stored path
  EXPECT_EQ(index.count_chunks(), 2);
  index.delete_reference("/refs/b");
  EXPECT_EQ(index.count_chunks(), 0);
  EXPECT_TRUE(index.search_chunks(unit(3), 5).empty());
  EXPECT_EQ(query(file, "SELECT count(*) FROM vec_chunks_rowids"), "0");
  EXPECT_EQ(index.list_references().size(), 1u);

  // A vector of the wrong size is refused and the earlier rows stay.
  index.add_document("/refs/a/z.txt", "/refs/a", 1, {{1, "z", unit(4)}});
  EXPECT_THROW(index.add_document("/refs/a/z.txt", "/refs/a", 1, {{1, "bad", std::vector<float>(3, 0.f)}}),
               std::runtime_error);
  EXPECT_EQ(query(file, "SELECT text FROM pdf_chunks"), "z");
}

// A chunk text longer than SQLite takes fails the store whole; it is never stored cut
// short beside the vector of the whole text. Beyond 2 GiB its size no longer fits an
// int, which once made SQLite read the text up to its first NUL instead.
TEST_F(SqliteVecIndexTest, ChunkTextTooLongForTheDatabaseFailsTheStore) {
  SqliteVecIndex index(sqlite, HM_DEFAULT_SQLITE_VEC);
  index.add_document("/refs/a/big.txt", "/refs/a", 1, {{1, "earlier", unit(0)}});
  std::vector<DocumentItem> items{{1, "fits", unit(1)}, {1, {}, unit(2)}};
  items[1].text.assign((size_t{1} << 31) + 16, '\0');
  items[1].text.replace(0, 5, "water");
  EXPECT_THROW(index.add_document("/refs/a/big.txt", "/refs/a", 1, items), std::runtime_error);
  std::string().swap(items[1].text);
  EXPECT_EQ(query(file, "SELECT group_concat(text, ',') FROM pdf_chunks"), "earlier");
  EXPECT_EQ(query(file, "SELECT chunks FROM kb_documents"), "1");
}

TEST_F(SqliteVecIndexTest, KnowledgeBaseListsNewestFirstAndKeepsUnreferencedDocuments) {
  SqliteVecIndex index(sqlite, HM_DEFAULT_SQLITE_VEC);
  index.add_reference("/refs/old", "old");
  index.add_reference("/refs/new", "new");
  index.add_document("/refs/new/e.txt", "/refs/new", 1, {});  // no items: a row with 0 chunks
  query(file, "INSERT INTO kb_documents (source, pages, chunks, created_at) VALUES ('/legacy.pdf', 1, 1, 'x');"
              "INSERT INTO pdf_chunks (source, page, text) VALUES ('/legacy.pdf', 1, 'legacy')");
  auto refs = index.list_references();
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].path, "/refs/new");
  EXPECT_EQ(refs[0].file_count, 1);
  EXPECT_EQ(refs[0].chunk_count, 0);
  EXPECT_EQ(refs[1].path, "/refs/old");
  EXPECT_EQ(refs[1].file_count, 0);
  EXPECT_EQ(index.count_chunks(), 1);  // a document without reference still counts
  EXPECT_TRUE(index.search_chunks(unit(0), 0).empty());
}

TEST_F(SqliteVecIndexTest, StoredVectorsOnlyForTheSameModelAndTheLastStore) {
  SqliteVecIndex index(sqlite, HM_DEFAULT_SQLITE_VEC);
  const std::string src = "/refs/a/x.txt";
  auto v = unit(7);
  v[8] = 0.25f;  // the exact float values come back
  index.add_document(src, "/refs/a", 1, {{1, "same", v}, {1, "same", v}, {1, "other", unit(9)}}, "model-1");
  auto stored = index.stored_chunks(src, "model-1");
  ASSERT_EQ(stored.size(), 2u);
  const std::string same = "same", other = "other", changed = "changed";
  const int64_t same_id = stored.at(chunk_text_key(same)), other_id = stored.at(chunk_text_key(other));
  const auto vectors =
      index.stored_vectors(src, "model-1", {{same_id, &same}, {other_id, &other}, {same_id, &changed}});
  ASSERT_EQ(vectors.size(), 3u);
  EXPECT_EQ(vectors[0], v);
  EXPECT_EQ(vectors[1], unit(9));
  EXPECT_FALSE(vectors[2]) << "a chunk whose text is not the one asked for";
  EXPECT_FALSE(index.stored_vectors(src, "model-2", {{same_id, &same}})[0]);
  EXPECT_TRUE(index.stored_chunks(src, "model-2").empty());  // another model file
  EXPECT_TRUE(index.stored_chunks(src, "").empty());
  EXPECT_TRUE(index.stored_chunks("/refs/a/y.txt", "model-1").empty());

  // Stored again by a build that does not record the model: the document row is
  // new, so the old record no longer matches.
  query(file, "UPDATE kb_documents SET created_at = '2099-01-01T00:00:00+00:00'");
  EXPECT_TRUE(index.stored_chunks(src, "model-1").empty());

  // A store without a fingerprint records none; removal leaves no record behind.
  index.add_document(src, "/refs/a", 1, {{1, "same", v}}, "model-1");
  index.add_document(src, "/refs/a", 1, {{1, "same", v}});
  EXPECT_TRUE(index.stored_chunks(src, "model-1").empty());
  index.add_document(src, "/refs/a", 1, {{1, "same", v}}, "model-1");
  index.delete_reference("/refs/a");
  EXPECT_EQ(query(file, "SELECT count(*) FROM kb_vector_models"), "0");
}

}  // namespace
}  // namespace hm::index
