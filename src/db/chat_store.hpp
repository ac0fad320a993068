#pragma once
// Conversations, their messages and the settings document, in the service's
// SQLite file (db/sqlite.hpp). Every write is one transaction; a failing one
// changes nothing and throws.
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "schemas/conversation.hpp"
#include "schemas/settings.hpp"

namespace hm::db {

class ChatStore {
 public:
  // Makes its tables when missing (throws as Sqlite::prepare does). `sqlite`
  // outlives the store.
  explicit ChatStore(Sqlite& sqlite);
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  // "New chat" for a missing or empty title.
  schema::Conversation create_conversation(const std::optional<std::string>& title,
                                           const std::optional<std::string>& model_id);
  // create_conversation in two steps: a conversation with a fresh id and the present
  // time, not stored yet, and the store of one that new_conversation made.
  static schema::Conversation new_conversation(const std::optional<std::string>& title,
                                               const std::optional<std::string>& model_id);
  void store_conversation(const schema::Conversation& conversation);
  // Most recently updated first.
  std::vector<schema::Conversation> list_conversations();
  std::optional<schema::Conversation> get_conversation(const std::string& cid);
  // Bumps updated_at too.
  void rename_conversation(const std::string& cid, const std::string& title);
  // Its messages go with it. An unknown id changes nothing.
  void delete_conversation(const std::string& cid);
  // Bumps updated_at; records model_id too when it is given and not empty.
  void touch_conversation(const std::string& cid, const std::optional<std::string>& model_id = std::nullopt);
  // Throws when the conversation does not exist.
  schema::Message add_message(const std::string& conversation_id, const std::string& role,
                              const std::string& content, const std::vector<schema::Source>& sources = {});
  // In the order they were stored.
  std::vector<schema::Message> get_messages(const std::string& conversation_id);

  // The stored document, or the defaults. Throws when the stored document does
  // not validate.
  schema::Settings get_settings();
  // Replaces the stored document; returns `settings`.
  schema::Settings save_settings(const schema::Settings& settings);

 private:
  Sqlite& sqlite_;
};

}  // namespace hm::db
