/*
 * Runs ChatStore against a real database file and compares what it returns with what the file
 * holds. The store does the ordinary writes, while query goes to the same file by path, both to
 * read raw columns and to plant rows or documents the store would not write itself. Each test gets
 * a new fixture, so counts start from zero.
 */
#include "db/chat_store.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/temp_dir.hpp"
#include "support/sql_probe.hpp"

namespace hm::db {
namespace {

using schema::Source;
using test::query;

// Member order matters: each member is built from the one before it. Destruction runs backwards,
// so the store and its connection are gone before the temporary directory.
struct ChatStoreTest : ::testing::Test {
  test::TempDir tmp;
  std::filesystem::path file = tmp.path() / "app.db";
  Sqlite sqlite{file};
  ChatStore chats{sqlite};
};

TEST_F(ChatStoreTest, ConversationLifecycle) {
  // Only a missing or empty title gets the default. Two spaces are kept as given, so no trimming
  // takes place.
  struct Case {
    std::optional<std::string> title;
    std::string stored;
  } cases[] = {{std::nullopt, "New chat"}, {"", "New chat"}, {"  ", "  "}, {"Water", "Water"}};
  for (const auto& c : cases) {
    auto conv = chats.create_conversation(c.title, std::nullopt);
    EXPECT_EQ(conv.title, c.stored);
    EXPECT_EQ(conv.created_at, conv.updated_at);
    EXPECT_FALSE(conv.model_id);
    EXPECT_EQ(chats.get_conversation(conv.conversation_id)->title, c.stored);
  }

  auto a = chats.create_conversation("a", std::nullopt);
  auto b = chats.create_conversation("b", std::nullopt);
  chats.add_message(a.conversation_id, "user", "hi");  // messages do not reorder
  // The list runs from the latest update to the oldest, and b was created after a.
  EXPECT_EQ(chats.list_conversations().front().conversation_id, b.conversation_id);
  // Renaming to "" stores the empty title, unlike creation, which would put "New chat" there. It
  // also counts as an update and moves a to the front.
  chats.rename_conversation(a.conversation_id, "");
  EXPECT_EQ(chats.list_conversations().front().conversation_id, a.conversation_id);
  EXPECT_EQ(chats.get_conversation(a.conversation_id)->title, "");

  chats.touch_conversation(b.conversation_id, "qwen2.5-0.5b-instruct");
  // An empty or omitted model leaves the recorded one in place, so only the first of these three
  // calls sets model_id.
  chats.touch_conversation(b.conversation_id, "");
  chats.touch_conversation(b.conversation_id);
  auto touched = chats.get_conversation(b.conversation_id);
  EXPECT_EQ(touched->model_id, "qwen2.5-0.5b-instruct");
  EXPECT_EQ(chats.list_conversations().front().conversation_id, b.conversation_id);

  chats.delete_conversation(a.conversation_id);
  // Deleting an unknown id is a quiet no-op; an exception here would fail the test.
  chats.delete_conversation("no-such-id");
  EXPECT_FALSE(chats.get_conversation(a.conversation_id));
  EXPECT_TRUE(chats.get_messages(a.conversation_id).empty());
  EXPECT_EQ(query(file, "SELECT count(*) FROM messages"), "0");  // cascaded
}

TEST_F(ChatStoreTest, MessagesKeepSourcesInStoredForm) {
  auto c = chats.create_conversation(std::nullopt, std::nullopt);
  chats.add_message(c.conversation_id, "user", "How do I purify water?");
  std::vector<Source> sources{{"S1", "reference", "water.pdf", "page 3", "Boil the water for one minute."},
                              {"S2", "wikipedia", "Café", "A/Café", "naïve \"quote\""}};
  auto stored = chats.add_message(c.conversation_id, "assistant", "Boil it [S1].", sources);
  EXPECT_EQ(query(file, "SELECT sources FROM messages WHERE role = 'assistant'"),
            R"([{"label": "S1", "origin": "reference", "title": "water.pdf", "locator": "page 3", )"
            R"("snippet": "Boil the water for one minute."}, {"label": "S2", "origin": "wikipedia", )"
            R"("title": "Caf\u00e9", "locator": "A/Caf\u00e9", "snippet": "na\u00efve \"quote\""}])");
  auto msgs = chats.get_messages(c.conversation_id);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].role, "user");
  EXPECT_TRUE(msgs[0].sources.empty());
  EXPECT_EQ(msgs[1].message_id, stored.message_id);
  // Reading turns the escapes back into UTF-8.
  EXPECT_EQ(msgs[1].sources[1].title, "Café");

  // An element written by an older version, without locator and snippet.
  query(file, "UPDATE messages SET sources = '[{\"label\": \"S1\", \"origin\": \"wikipedia\", \"title\": \"T\"}]' "
              "WHERE role = 'assistant'");
  // Copied out, since the vector returned by get_messages is gone after this statement. The
  // checked at(0) makes a dropped element fail the test instead of reading past the end.
  auto old = chats.get_messages(c.conversation_id)[1].sources.at(0);
  EXPECT_EQ(old.locator, "");
  EXPECT_EQ(old.snippet, "");
}

// Messages stored in the same instant come back in the order they were stored,
// whatever plan SQLite picks (an index that reads ties backwards included).
TEST_F(ChatStoreTest, MessagesOfOneInstantKeepTheirStoredOrder) {
  auto c = chats.create_conversation(std::nullopt, std::nullopt);
  // SQLite keeps equal keys in rowid order. Reading this descending index backwards to get
  // ascending times would return the ties as third, second, first unless the store's query also
  // orders them.
  query(file, "CREATE INDEX idx_messages_time ON messages (conversation_id, created_at DESC)");
  for (const char* text : {"first", "second", "third"}) {
    // Inserted directly so that all three rows share one created_at. The ids are random, so
    // sorting by id could not reliably give the expected order either.
    query(file, "INSERT INTO messages (message_id, conversation_id, role, content, created_at) VALUES "
                "(lower(hex(randomblob(16))), '" + c.conversation_id + "', 'user', '" + text +
                "', '2025-01-31T08:15:42+00:00')");
  }
  std::string order;
  for (const auto& m : chats.get_messages(c.conversation_id)) order += m.content + " ";
  EXPECT_EQ(order, "first second third ");
}

TEST_F(ChatStoreTest, FailedWriteStoresNothing) {
  // The message refers to a conversation that does not exist, so the insert must fail and leave no
  // row.
  EXPECT_THROW(chats.add_message("no-such-conversation", "user", "lost?"), std::runtime_error);
  EXPECT_EQ(query(file, "SELECT count(*) FROM messages"), "0");
  // The connection is usable afterwards: no transaction was left open.
  auto c = chats.create_conversation("ok", std::nullopt);
  EXPECT_NO_THROW(chats.add_message(c.conversation_id, "user", "fine"));
  query(file, "INSERT INTO settings (id, data) VALUES (2, '{}')");  // refused by the CHECK
  EXPECT_EQ(query(file, "SELECT count(*) FROM settings"), "0");
}

TEST_F(ChatStoreTest, SettingsDocument) {
  // With no row in the table, the defaults are returned.
  EXPECT_EQ(chats.get_settings().max_tokens, 1024);
  EXPECT_EQ(query(file, "SELECT count(*) FROM settings"), "0");  // reading stores nothing
  schema::Settings s;
  s.system_prompt = "Be brief.";
  chats.save_settings(s);
  // The whole document is written, defaults included, and in compact form without the spaces used
  // in the sources column.
  EXPECT_EQ(query(file, "SELECT data FROM settings"),
            R"({"system_prompt":"Be brief.","temperature":0.7,"max_tokens":1024,"context_length":4096,)"
            R"("top_k_passages":5,"use_knowledge_base":true,"theme":"dark"})");
  s.temperature = 1.0;
  s.theme = "light";
  chats.save_settings(s);
  // Count and theme in one string: a second save must replace the single row, not add another.
  EXPECT_EQ(query(file, "SELECT count(*) || ':' || json_extract(data, '$.theme') FROM settings"), "1:light");

  // Keys absent from the document take their defaults, and unknown keys are ignored.
  query(file, R"(UPDATE settings SET data = '{"max_tokens": 64, "unknown": 1}')");
  auto partial = chats.get_settings();
  EXPECT_EQ(partial.max_tokens, 64);
  EXPECT_EQ(partial.theme, "dark");

  // 5 is a well-formed number but outside the accepted range, while 64 above was inside it. A bad
  // value is reported, not silently replaced by the default.
  query(file, R"(UPDATE settings SET data = '{"max_tokens": 5}')");
  EXPECT_THROW(chats.get_settings(), std::runtime_error);
  EXPECT_NO_THROW(chats.save_settings(schema::Settings{}));  // a save replaces the faulty document
  EXPECT_EQ(chats.get_settings().max_tokens, 1024);
}

}  // namespace
}  // namespace hm::db
