/*
 * Keeps conversations, their messages and a single settings document as rows in SQLite, and turns
 * them back into schema types. Changes run inside Sqlite::write and lookups inside Sqlite::read. A
 * lookup copies its columns into plain values under the lock and converts them after the lock is
 * released, so JSON parsing and validation hold up no other thread. The lock is not re-entrant, so
 * a body passed to write or read must not call another storing or loading method of the class. Ids
 * and timestamps are made in C++, not by the database.
 */
#include "db/chat_store.hpp"

#include "base/error.hpp"
#include "json/writer.hpp"

namespace hm::db {
namespace {

// Can run at every start-up because of IF NOT EXISTS, but a table that already exists keeps its
// old columns: editing a definition here does not alter it. The CHECK on settings limits that
// table to one row.
constexpr const char* kSchema = R"sql(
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
)sql";

std::string sources_to_text(const std::vector<schema::Source>& sources) {
  return json::write_event(schema::to_json(sources));
}

// What the store wrote itself and reads back no longer validates: a fault of the
// service's (internal), never of the request that reads it.
std::vector<schema::Source> sources_from_text(const std::string& text) {
  auto v = boost::json::parse(text);
  schema::Problems p;
  std::vector<schema::Source> out;
  // p.front() needs a non-empty list, so this relies on from_json recording a problem whenever it
  // returns false.
  if (!schema::from_json(v, out, boost::json::array{"sources"}, p)) {
    throw Error::internal("stored sources do not validate: " + p.front().msg);
  }
  return out;
}

// Only model_id is optional, matching the one column of the table that may be NULL.
struct ConvRow {
  std::string conversation_id, title;
  std::optional<std::string> model_id;
  std::string created_at, updated_at;
};
struct MsgRow {
  std::string message_id, conversation_id, role, content, sources, created_at;
};

ConvRow read_conv(const Statement& s) {
  // Columns are found by name, so SELECT * does not depend on their order in the table, but the
  // values must follow the member order of ConvRow. model_id uses text() to keep NULL as nothing;
  // str() would turn it into an empty string.
  return {s.str("conversation_id"), s.str("title"), s.text("model_id"), s.str("created_at"), s.str("updated_at")};
}
MsgRow read_msg(const Statement& s) {
  return {s.str("message_id"), s.str("conversation_id"), s.str("role"),
          s.str("content"),    s.str("sources"),         s.str("created_at")};
}

schema::Conversation to_conversation(const ConvRow& r) {
  return {r.conversation_id, r.title, r.model_id, r.created_at, r.updated_at};
}

schema::Message to_message(const MsgRow& r) {
  // The table accepts any role text, so the check is made on reading. One unknown role fails the
  // whole get_messages call, which returns no partial list.
  if (r.role != "user" && r.role != "assistant" && r.role != "system") {
    throw Error::internal("stored message has an unknown role: " + r.role);
  }
  return {r.message_id, r.conversation_id, r.role, r.content, sources_from_text(r.sources), r.created_at};
}

}  // namespace

ChatStore::ChatStore(Sqlite& sqlite) : sqlite_(sqlite) {
  // Runs before any other method can use the tables, and a failure leaves no store behind.
  sqlite_.prepare([](Connection& c) { c.exec(kSchema); });
}

schema::Conversation ChatStore::create_conversation(const std::optional<std::string>& title,
                                                    const std::optional<std::string>& model_id) {
  auto conversation = new_conversation(title, model_id);
  store_conversation(conversation);
  return conversation;
}

schema::Conversation ChatStore::new_conversation(const std::optional<std::string>& title,
                                                 const std::optional<std::string>& model_id) {
  std::string now = detail::now();
  // One reading of the clock fills both times, so a new conversation has created_at equal to
  // updated_at.
  return to_conversation({detail::new_id(), title && !title->empty() ? *title : "New chat", model_id, now, now});
}

void ChatStore::store_conversation(const schema::Conversation& conversation) {
  sqlite_.write([&](Connection& c) {
    // The temporary Statement lives until the end of the full expression, so it is finalized
    // before write() commits.
    Statement(c,
              "INSERT INTO conversations (conversation_id, title, model_id, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, ?)")
        .bind(1, conversation.conversation_id)
        .bind(2, conversation.title)
        .bind(3, conversation.model_id)
        .bind(4, conversation.created_at)
        .bind(5, conversation.updated_at)
        .run();
  });
}

std::vector<schema::Conversation> ChatStore::list_conversations() {
  std::vector<ConvRow> rows;
  sqlite_.read([&](Connection& c) {
    // Sorts the timestamps as text, which gives time order because detail::now writes them in UTC,
    // from year down to microsecond.
    Statement s(c, "SELECT * FROM conversations ORDER BY updated_at DESC");
    while (s.step()) rows.push_back(read_conv(s));
  });
  std::vector<schema::Conversation> out;
  for (const auto& r : rows) out.push_back(to_conversation(r));
  return out;
}

std::optional<schema::Conversation> ChatStore::get_conversation(const std::string& cid) {
  std::optional<ConvRow> row;
  sqlite_.read([&](Connection& c) {
    Statement s(c, "SELECT * FROM conversations WHERE conversation_id = ?");
    s.bind(1, cid);
    if (s.step()) row = read_conv(s);
  });
  if (!row) return std::nullopt;
  return to_conversation(*row);
}

void ChatStore::rename_conversation(const std::string& cid, const std::string& title) {
  sqlite_.write([&](Connection& c) {
    // An unknown id matches no row, which is not an error here: the call succeeds and changes
    // nothing.
    Statement(c, "UPDATE conversations SET title = ?, updated_at = ? WHERE conversation_id = ?")
        .bind(1, title)
        .bind(2, detail::now())
        .bind(3, cid)
        .run();
  });
}

void ChatStore::delete_conversation(const std::string& cid) {
  // The messages are removed by ON DELETE CASCADE, which SQLite obeys only while foreign_keys is
  // on for the connection; the Sqlite constructor turns it on.
  sqlite_.write(
      [&](Connection& c) { Statement(c, "DELETE FROM conversations WHERE conversation_id = ?").bind(1, cid).run(); });
}

void ChatStore::touch_conversation(const std::string& cid, const std::optional<std::string>& model_id) {
  sqlite_.write([&](Connection& c) {
    // An absent or empty model_id takes the other branch, so the model recorded earlier stays in
    // place.
    if (model_id && !model_id->empty()) {
      Statement(c, "UPDATE conversations SET updated_at = ?, model_id = ? WHERE conversation_id = ?")
          .bind(1, detail::now())
          .bind(2, *model_id)
          .bind(3, cid)
          .run();
    } else {
      Statement(c, "UPDATE conversations SET updated_at = ? WHERE conversation_id = ?")
          .bind(1, detail::now())
          .bind(2, cid)
          .run();
    }
  });
}

schema::Message ChatStore::add_message(const std::string& conversation_id, const std::string& role,
                                       const std::string& content, const std::vector<schema::Source>& sources) {
  // The foreign key makes the insert fail for an unknown conversation_id. The conversation's
  // updated_at is left alone; a caller that wants it moved up the list calls touch_conversation.
  MsgRow row{detail::new_id(), conversation_id, role, content, sources_to_text(sources), detail::now()};
  sqlite_.write([&](Connection& c) {
    Statement(c,
              "INSERT INTO messages (message_id, conversation_id, role, content, sources, created_at) "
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

std::vector<schema::Message> ChatStore::get_messages(const std::string& conversation_id) {
  std::vector<MsgRow> rows;
  sqlite_.read([&](Connection& c) {
    // Messages with the same created_at fall back on rowid, the insertion order, so a question and
    // its answer stored in the same microsecond keep their places.
    Statement s(c, "SELECT * FROM messages WHERE conversation_id = ? ORDER BY created_at ASC, rowid ASC");
    s.bind(1, conversation_id);
    while (s.step()) rows.push_back(read_msg(s));
  });
  std::vector<schema::Message> out;
  for (const auto& r : rows) out.push_back(to_message(r));
  return out;
}

schema::Settings ChatStore::get_settings() {
  std::optional<std::string> data;
  sqlite_.read([&](Connection& c) {
    Statement s(c, "SELECT data FROM settings WHERE id = 1");
    if (s.step()) data = s.str("data");
  });
  // No row means that settings were never saved; nothing is written here, so the defaults are
  // built again on each call until save_settings runs.
  if (!data) return schema::Settings{};
  schema::Problems p;
  auto parsed = schema::parse<schema::Settings>(boost::json::parse(*data), p, "settings");
  if (!parsed) throw Error::internal("stored settings do not validate: " + p.front().msg);
  return *parsed;
}

schema::Settings ChatStore::save_settings(const schema::Settings& settings) {
  std::string doc = json::write_compact(schema::to_json(settings));
  sqlite_.write([&](Connection& c) {
    // The first save inserts row 1; later ones hit the conflict on id and overwrite data in that
    // same row, so the table never grows.
    Statement(c, "INSERT INTO settings (id, data) VALUES (1, ?) ON CONFLICT(id) DO UPDATE SET data = excluded.data")
        .bind(1, doc)
        .run();
  });
  return settings;
}

}  // namespace hm::db
