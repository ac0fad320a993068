/*
 * Exercises a Database class that keeps conversations, messages, settings and a knowledge base of
 * documents, chunks and vectors in one SQLite file. Tests open it with the path of the vector
 * extension when they need similarity search, and with an empty or missing path when they do not.
 * They act through its methods and then inspect or alter the file through query, whose separate
 * connection sees only what has been committed. Knowledge base tests follow a document from its
 * reference through its chunks to the vectors, and check that replacing, refusing or deleting it
 * keeps these in step.
 */
#include "db/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "support/backend_process.hpp"

namespace hm::db {
namespace {

using schema::Source;

// Runs one SQL statement on its own connection and returns the first column of
// every row, joined by '|'.
std::string query(const std::filesystem::path& file, const std::string& sql) {
  // Result codes are ignored, so a failing statement yields an empty string or the rows read
  // before the error; callers notice it by the value they compare. Opening creates a missing file,
  // which lets a test prepare the database before Database sees it. Several statements separated
  // by semicolons run in turn.
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  std::string out;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* o, int, char** v, char**) {
        auto& s = *static_cast<std::string*>(o);
        // The separator depends on the text gathered so far, so leading empty values leave no
        // trace: the rows '' and 'a' give "a", not "|a".
        if (!s.empty()) s += "|";
        // SQLite passes SQL NULL as a null pointer, which must not be appended to a string.
        s += v[0] ? v[0] : "NULL";
        // Any other return value would make sqlite3_exec stop after this row.
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

// Holds no Database, because each test chooses the extension path and some must fill the file
// before it is first opened.
struct DatabaseTest : ::testing::Test {
  test::TempDir tmp;
  std::filesystem::path file = tmp.path() / "app.db";
};

// The pattern adds up to 12 + 1 + 3 + 1 + 15 = 32 hex digits, a UUID without hyphens: the 13th
// digit is the version 4 and the 17th, one of 8, 9, a or b, is the variant.
TEST(Identifiers, NewIdIsVersion4Hex) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = detail::new_id();
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Timestamps are compared as text, so their format must sort like time. The fraction may be
// absent, and that still works because '+' (0x2B) comes before '.' (0x2E).
TEST(Identifiers, NowIsIsoUtcAndSortsAsTime) {
  auto now = detail::now();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)"))) << now;
  // An instant without a fraction sorts before every later instant of that second.
  EXPECT_LT(std::string("2025-01-31T08:15:42+00:00"), std::string("2025-01-31T08:15:42.000001+00:00"));
}

TEST_F(DatabaseTest, CreatesSchemaAndReopensUnchanged) {
  {
    // The inner scope closes this connection before the file is examined and opened again.
    Database db(file, HM_DEFAULT_SQLITE_VEC);
    EXPECT_TRUE(db.vector_ok());
    db.create_conversation("kept", std::nullopt);
  }
  // The second pattern hides the helper tables of the virtual table but not vec_chunks itself,
  // since it needs one more character after "vec_chunks".
  auto objects = query(file, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND "
                             "name NOT LIKE 'vec_chunks_%' ORDER BY name");
  EXPECT_EQ(objects,
            "conversations|idx_chunks_source|idx_messages_conversation|kb_documents|kb_references|"
            "kb_vector_models|messages|pdf_chunks|settings|vec_chunks");
  // The SQL text of all objects is compared, so a second opening that altered or recreated
  // anything differently would show.
  auto schema_before = query(file, "SELECT group_concat(sql, ';') FROM sqlite_master");
  Database again(file, HM_DEFAULT_SQLITE_VEC);
  EXPECT_EQ(query(file, "SELECT group_concat(sql, ';') FROM sqlite_master"), schema_before);
  EXPECT_EQ(again.list_conversations().size(), 1u);
}

// A missing extension is no error. The database opens without the vector table, still stores and
// counts chunks, and a search returns nothing instead of throwing.
TEST_F(DatabaseTest, ReducedModeWithoutExtension) {
  Database db(file, (tmp.path() / "missing-vec0.so").string());
  EXPECT_FALSE(db.vector_ok());
  EXPECT_EQ(query(file, "SELECT count(*) FROM sqlite_master WHERE name = 'vec_chunks'"), "0");
  // The chunk carries an empty vector, which is accepted here because there is no vector table to
  // put it in.
  db.add_document("/docs/a.txt", "/docs", 1, {{1, "text", {}}});
  EXPECT_EQ(db.count_chunks(), 1);
  EXPECT_TRUE(db.search_chunks(std::vector<float>(768, 0.f), 5).empty());
}

TEST_F(DatabaseTest, MigratesOldDocumentsTable) {
  // This table lacks the reference column, and it has to exist before Database opens the file.
  query(file,
        "CREATE TABLE kb_documents (source TEXT PRIMARY KEY, pages INTEGER NOT NULL, chunks INTEGER NOT NULL, "
        "created_at TEXT NOT NULL); INSERT INTO kb_documents VALUES ('/old.pdf', 3, 7, '2024-01-01T00:00:00+00:00')");
  Database db(file, "");
  // Joining NULL with || makes the whole result NULL, so ifnull spells out the empty reference.
  // The other columns show that the old row survived the migration.
  EXPECT_EQ(query(file, "SELECT source || ',' || pages || ',' || chunks || ',' || ifnull(reference, 'NULL') "
                        "FROM kb_documents"),
            "/old.pdf,3,7,NULL");
}

TEST_F(DatabaseTest, NotADatabaseFailsToOpen) {
  // SQLite does not read the file until it is first used, so the constructor has to touch the
  // content for this error to surface there.
  std::ofstream(file) << std::string(4096, 'x');
  EXPECT_THROW(Database(file, ""), std::runtime_error);
}

TEST_F(DatabaseTest, ConversationLifecycle) {
  Database db(file, "");
  // Only a missing or empty title gets the default; whitespace counts as a title.
  struct Case {
    std::optional<std::string> title;
    std::string stored;
  } cases[] = {{std::nullopt, "New chat"}, {"", "New chat"}, {"  ", "  "}, {"Water", "Water"}};
  for (const auto& c : cases) {
    auto conv = db.create_conversation(c.title, std::nullopt);
    EXPECT_EQ(conv.title, c.stored);
    EXPECT_EQ(conv.created_at, conv.updated_at);
    EXPECT_FALSE(conv.model_id);
    EXPECT_EQ(db.get_conversation(conv.conversation_id)->title, c.stored);
  }

  auto a = db.create_conversation("a", std::nullopt);
  auto b = db.create_conversation("b", std::nullopt);
  db.add_message(a.conversation_id, "user", "hi");  // messages do not reorder
  EXPECT_EQ(db.list_conversations().front().conversation_id, b.conversation_id);
  // A rename takes the empty title literally, where creation would replace it, and it brings the
  // conversation to the front.
  db.rename_conversation(a.conversation_id, "");
  EXPECT_EQ(db.list_conversations().front().conversation_id, a.conversation_id);
  EXPECT_EQ(db.get_conversation(a.conversation_id)->title, "");

  db.touch_conversation(b.conversation_id, "qwen2.5-0.5b-instruct");
  // Touching without a usable model id updates the order but must not erase the model recorded by
  // the call before.
  db.touch_conversation(b.conversation_id, "");
  db.touch_conversation(b.conversation_id);
  auto touched = db.get_conversation(b.conversation_id);
  EXPECT_EQ(touched->model_id, "qwen2.5-0.5b-instruct");
  EXPECT_EQ(db.list_conversations().front().conversation_id, b.conversation_id);

  db.delete_conversation(a.conversation_id);
  db.delete_conversation("no-such-id");
  EXPECT_FALSE(db.get_conversation(a.conversation_id));
  // A conversation that no longer exists reads as an empty list, not as an error.
  EXPECT_TRUE(db.get_messages(a.conversation_id).empty());
  EXPECT_EQ(query(file, "SELECT count(*) FROM messages"), "0");  // cascaded
}

TEST_F(DatabaseTest, MessagesKeepSourcesInStoredForm) {
  Database db(file, "");
  auto c = db.create_conversation(std::nullopt, std::nullopt);
  db.add_message(c.conversation_id, "user", "How do I purify water?");
  std::vector<Source> sources{{"S1", "reference", "water.pdf", "page 3", "Boil the water for one minute."},
                              {"S2", "wikipedia", "Café", "A/Café", "naïve \"quote\""}};
  auto stored = db.add_message(c.conversation_id, "assistant", "Boil it [S1].", sources);
  EXPECT_EQ(query(file, "SELECT sources FROM messages WHERE role = 'assistant'"),
            R"([{"label": "S1", "origin": "reference", "title": "water.pdf", "locator": "page 3", )"
            R"("snippet": "Boil the water for one minute."}, {"label": "S2", "origin": "wikipedia", )"
            R"("title": "Caf\u00e9", "locator": "A/Caf\u00e9", "snippet": "na\u00efve \"quote\""}])");
  auto msgs = db.get_messages(c.conversation_id);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].role, "user");
  EXPECT_TRUE(msgs[0].sources.empty());
  EXPECT_EQ(msgs[1].message_id, stored.message_id);
  EXPECT_EQ(msgs[1].sources[1].title, "Café");

  // An element written by an older version, without locator and snippet.
  query(file, "UPDATE messages SET sources = '[{\"label\": \"S1\", \"origin\": \"wikipedia\", \"title\": \"T\"}]' "
              "WHERE role = 'assistant'");
  auto old = db.get_messages(c.conversation_id)[1].sources.at(0);
  EXPECT_EQ(old.locator, "");
  EXPECT_EQ(old.snippet, "");
}

// Messages stored in the same instant come back in the order they were stored,
// whatever plan SQLite picks (an index that reads ties backwards included).
TEST_F(DatabaseTest, MessagesOfOneInstantKeepTheirStoredOrder) {
  Database db(file, "");
  auto c = db.create_conversation(std::nullopt, std::nullopt);
  // The index invites SQLite to walk it backwards for ascending time, which would reverse messages
  // with equal times unless the query orders ties itself.
  query(file, "CREATE INDEX idx_messages_time ON messages (conversation_id, created_at DESC)");
  for (const char* text : {"first", "second", "third"}) {
    // Written with raw SQL because all three rows need an identical created_at.
    query(file, "INSERT INTO messages (message_id, conversation_id, role, content, created_at) VALUES "
                "(lower(hex(randomblob(16))), '" + c.conversation_id + "', 'user', '" + text +
                "', '2025-01-31T08:15:42+00:00')");
  }
  std::string order;
  for (const auto& m : db.get_messages(c.conversation_id)) order += m.content + " ";
  EXPECT_EQ(order, "first second third ");
}

TEST_F(DatabaseTest, FailedWriteStoresNothing) {
  Database db(file, "");
  // The unknown conversation id makes the insert fail, and the error must reach the caller as an
  // exception.
  EXPECT_THROW(db.add_message("no-such-conversation", "user", "lost?"), std::runtime_error);
  EXPECT_EQ(query(file, "SELECT count(*) FROM messages"), "0");
  // The connection is usable afterwards: no transaction was left open.
  auto c = db.create_conversation("ok", std::nullopt);
  EXPECT_NO_THROW(db.add_message(c.conversation_id, "user", "fine"));
  // query does not report the refusal, so the count below is what proves it.
  query(file, "INSERT INTO settings (id, data) VALUES (2, '{}')");  // refused by the CHECK
  EXPECT_EQ(query(file, "SELECT count(*) FROM settings"), "0");
}

TEST_F(DatabaseTest, SettingsDocument) {
  Database db(file, "");
  EXPECT_EQ(db.get_settings().max_tokens, 1024);
  EXPECT_EQ(query(file, "SELECT count(*) FROM settings"), "0");  // reading stores nothing
  schema::Settings s;
  s.system_prompt = "Be brief.";
  db.save_settings(s);
  EXPECT_EQ(query(file, "SELECT data FROM settings"),
            R"({"system_prompt":"Be brief.","temperature":0.7,"max_tokens":1024,"context_length":4096,)"
            R"("top_k_passages":5,"use_knowledge_base":true,"theme":"dark"})");
  s.temperature = 1.0;
  s.theme = "light";
  db.save_settings(s);
  EXPECT_EQ(query(file, "SELECT count(*) || ':' || json_extract(data, '$.theme') FROM settings"), "1:light");

  // A partial document is completed from the defaults, so the theme is "dark" again although
  // "light" was saved before, and the unknown key does no harm.
  query(file, R"(UPDATE settings SET data = '{"max_tokens": 64, "unknown": 1}')");
  auto partial = db.get_settings();
  EXPECT_EQ(partial.max_tokens, 64);
  EXPECT_EQ(partial.theme, "dark");

  // A value below the accepted range makes the whole read fail; it is neither clamped nor replaced
  // by the default.
  query(file, R"(UPDATE settings SET data = '{"max_tokens": 5}')");
  EXPECT_THROW(db.get_settings(), std::runtime_error);
  EXPECT_NO_THROW(db.save_settings(schema::Settings{}));  // a save replaces the faulty document
  EXPECT_EQ(db.get_settings().max_tokens, 1024);
}

// Gives a 768-element vector with a single 1 at axis, which must lie in 0 to 767. Chunks stored on
// different axes are clearly apart, so a search with unit(n) finds the chunk stored with unit(n)
// at distance 0.
std::vector<float> unit(int axis) {
  std::vector<float> v(768, 0.f);
  v[axis] = 1.f;
  return v;
}

TEST_F(DatabaseTest, KnowledgeBaseStore) {
  Database db(file, HM_DEFAULT_SQLITE_VEC);
  ASSERT_TRUE(db.vector_ok());
  db.add_reference("/refs/a", "a");
  db.add_reference("/refs/a", "renamed");  // first registration wins
  db.add_reference("/refs/b", "b");
  db.add_document("/refs/a/x.txt", "/refs/a", 1, {{1, "x one", unit(0)}, {1, "x two", unit(1)}});
  db.add_document("/refs/b/y.pdf", "/refs/b", 2, {{2, "y", unit(2)}});
  // The highest id handed out so far, kept to compare with the ids given after the replacement.
  auto last_before = query(file, "SELECT max(chunk_id) FROM pdf_chunks");

  // Asks for two of the three stored chunks; the exact match has to come first.
  auto hits = db.search_chunks(unit(1), 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].text, "x two");
  EXPECT_DOUBLE_EQ(hits[0].distance, 0.0);

  // Storing the file again replaces its chunks; moving it changes the counts.
  db.add_document("/refs/a/x.txt", "/refs/b", 1, {{1, "x new", unit(3)}});
  auto refs = db.list_references();
  ASSERT_EQ(refs.size(), 2u);
  // Looked up by path so that the checks do not depend on the order of the list.
  std::map<std::string, schema::Reference> by_path;
  for (auto& r : refs) by_path[r.path] = r;
  EXPECT_EQ(by_path["/refs/a"].name, "a");
  EXPECT_EQ(by_path["/refs/a"].file_count, 0);
  EXPECT_EQ(by_path["/refs/a"].chunk_count, 0);
  // y.pdf was here already and x.txt has moved in, each with one chunk, which gives 2 files and 2
  // chunks.
  EXPECT_EQ(by_path["/refs/b"].file_count, 2);
  EXPECT_EQ(by_path["/refs/b"].chunk_count, 2);
  // query returns text, so both ids are converted first; compared as strings, "10" would sort
  // before "9".
  EXPECT_GT(std::stoll(query(file, "SELECT min(chunk_id) FROM pdf_chunks WHERE text = 'x new'")),
            std::stoll(last_before));  // ids never reused

  db.delete_reference("/refs/b/");  // trailing separator: not the stored path
  EXPECT_EQ(db.count_chunks(), 2);
  db.delete_reference("/refs/b");
  EXPECT_EQ(db.count_chunks(), 0);
  EXPECT_TRUE(db.search_chunks(unit(3), 5).empty());
  // query loads no extension and so cannot read the virtual table vec_chunks. This helper table is
  // an ordinary one and shows whether vectors were left behind.
  EXPECT_EQ(query(file, "SELECT count(*) FROM vec_chunks_rowids"), "0");
  EXPECT_EQ(db.list_references().size(), 1u);

  // A vector of the wrong size is refused and the earlier rows stay.
  db.add_document("/refs/a/z.txt", "/refs/a", 1, {{1, "z", unit(4)}});
  // Three floats do not fit the 768 that the table expects. As a store replaces the file's earlier
  // chunks, the failure has to undo that removal as well.
  EXPECT_THROW(db.add_document("/refs/a/z.txt", "/refs/a", 1, {{1, "bad", std::vector<float>(3, 0.f)}}),
               std::runtime_error);
  EXPECT_EQ(query(file, "SELECT text FROM pdf_chunks"), "z");
}

// A chunk text longer than SQLite takes fails the store whole; it is never stored cut
// short beside the vector of the whole text. Beyond 2 GiB its size no longer fits an
// int, which once made SQLite read the text up to its first NUL instead.
TEST_F(DatabaseTest, ChunkTextTooLongForTheDatabaseFailsTheStore) {
  Database db(file, HM_DEFAULT_SQLITE_VEC);
  db.add_document("/refs/a/big.txt", "/refs/a", 1, {{1, "earlier", unit(0)}});
  // The first item is valid on purpose: it must vanish together with the second one when the store
  // fails.
  std::vector<DocumentItem> items{{1, "fits", unit(1)}, {1, {}, unit(2)}};
  // 2^31 + 16 is 2147483664, which turns into -2147483632 in a 32-bit int, and SQLite takes a
  // negative length as "read up to the first NUL". The test needs more than 2 GiB of memory for
  // this string.
  items[1].text.assign((size_t{1} << 31) + 16, '\0');
  // With NULs after it, a read that stopped early would store the plausible text "water" and raise
  // no error.
  items[1].text.replace(0, 5, "water");
  EXPECT_THROW(db.add_document("/refs/a/big.txt", "/refs/a", 1, items), std::runtime_error);
  // Swapping with an empty temporary releases the memory at once, while clear() may keep the
  // capacity.
  std::string().swap(items[1].text);
  EXPECT_EQ(query(file, "SELECT group_concat(text, ',') FROM pdf_chunks"), "earlier");
  // The document row must also be the earlier one, with its single chunk.
  EXPECT_EQ(query(file, "SELECT chunks FROM kb_documents"), "1");
}

TEST_F(DatabaseTest, KnowledgeBaseListsNewestFirstAndKeepsUnreferencedDocuments) {
  Database db(file, HM_DEFAULT_SQLITE_VEC);
  db.add_reference("/refs/old", "old");
  db.add_reference("/refs/new", "new");
  db.add_document("/refs/new/e.txt", "/refs/new", 1, {});  // no items: a row with 0 chunks
  // Two statements in one call plant a document whose reference is NULL, together with its chunk.
  query(file, "INSERT INTO kb_documents (source, pages, chunks, created_at) VALUES ('/legacy.pdf', 1, 1, 'x');"
              "INSERT INTO pdf_chunks (source, page, text) VALUES ('/legacy.pdf', 1, 'legacy')");
  // The legacy document adds no entry of its own, so only the two registered references are
  // listed, the later one first.
  auto refs = db.list_references();
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].path, "/refs/new");
  EXPECT_EQ(refs[0].file_count, 1);
  // A document without chunks still counts as a file of its reference.
  EXPECT_EQ(refs[0].chunk_count, 0);
  EXPECT_EQ(refs[1].path, "/refs/old");
  EXPECT_EQ(refs[1].file_count, 0);
  EXPECT_EQ(db.count_chunks(), 1);  // a document without reference still counts
  EXPECT_TRUE(db.search_chunks(unit(0), 0).empty());
}

TEST_F(DatabaseTest, StoredVectorsOnlyForTheSameModelAndTheLastStore) {
  Database db(file, HM_DEFAULT_SQLITE_VEC);
  const std::string src = "/refs/a/x.txt";
  // Both 1 and 0.25 are exact in binary floating point, so the vectors can be compared for
  // equality below.
  auto v = unit(7);
  v[8] = 0.25f;  // the exact float values come back
  db.add_document(src, "/refs/a", 1, {{1, "same", v}, {1, "same", v}, {1, "other", unit(9)}}, "model-1");
  auto stored = db.stored_chunks(src, "model-1");
  // Three items were stored but the result is keyed by text, so the two equal ones share an entry.
  ASSERT_EQ(stored.size(), 2u);
  const std::string same = "same", other = "other", changed = "changed";
  const int64_t same_id = stored.at(chunk_text_key(same)), other_id = stored.at(chunk_text_key(other));
  // Each request pairs a chunk id with a pointer to the text it should have, so the strings must
  // outlive the call. Answers come in the order of the requests, and one is empty when the stored
  // text differs, as for "changed" here.
  const auto vectors = db.stored_vectors(src, "model-1", {{same_id, &same}, {other_id, &other}, {same_id, &changed}});
  ASSERT_EQ(vectors.size(), 3u);
  EXPECT_EQ(vectors[0], v);
  EXPECT_EQ(vectors[1], unit(9));
  EXPECT_FALSE(vectors[2]) << "a chunk whose text is not the one asked for";
  // With another fingerprint the result still has one slot per request, but the slot is empty.
  EXPECT_FALSE(db.stored_vectors(src, "model-2", {{same_id, &same}})[0]);
  EXPECT_TRUE(db.stored_chunks(src, "model-2").empty());  // another model file
  // An empty fingerprint means unknown and must not match any record.
  EXPECT_TRUE(db.stored_chunks(src, "").empty());
  EXPECT_TRUE(db.stored_chunks("/refs/a/y.txt", "model-1").empty());

  // Stored again by a build that does not record the model: the document row is
  // new, so the old record no longer matches.
  query(file, "UPDATE kb_documents SET created_at = '2099-01-01T00:00:00+00:00'");
  // Nothing but created_at was changed, so the model record is tied to that one store of the
  // document and not just to its path.
  EXPECT_TRUE(db.stored_chunks(src, "model-1").empty());

  // A store without a fingerprint records none; removal leaves no record behind.
  db.add_document(src, "/refs/a", 1, {{1, "same", v}}, "model-1");
  db.add_document(src, "/refs/a", 1, {{1, "same", v}});
  EXPECT_TRUE(db.stored_chunks(src, "model-1").empty());
  // Records the model again, so that the final count proves the removal deleted it.
  db.add_document(src, "/refs/a", 1, {{1, "same", v}}, "model-1");
  db.delete_reference("/refs/a");
  EXPECT_EQ(query(file, "SELECT count(*) FROM kb_vector_models"), "0");
}

}  // namespace
}  // namespace hm::db
