/*
 * Defines the conversation records, each pairing plain data members with a static kName and a
 * fields() tuple that ties JSON-style names to member pointers. Code handling a record can work
 * from that tuple, so a new member needs an entry there as well as its declaration. Each tuple is
 * a function-local static, built on first use and returned by reference afterwards.
 */
#pragma once
// Conversations, messages and the request bodies of the conversation routes.
#include <optional>
#include <string>
#include <vector>

#include "schemas/common.hpp"

namespace hm::schema {

struct Message {
  std::string message_id;
  std::string conversation_id;
  std::string role;  // "user", "assistant" or "system"
  std::string content;
  std::vector<Source> sources;
  std::string created_at;

  static constexpr std::string_view kName = "Message";
  static const auto& fields() {
    // role is the one field here limited to listed values; sources is the one not marked required.
    static const auto f = std::make_tuple(
        field("message_id", &Message::message_id).required(),
        field("conversation_id", &Message::conversation_id).required(),
        field("role", &Message::role).required().one_of({"user", "assistant", "system"}),
        field("content", &Message::content).required(), field("sources", &Message::sources),
        field("created_at", &Message::created_at).required());
    return f;
  }
};

struct Conversation {
  std::string conversation_id;
  std::string title;
  // Empty when the conversation has no model recorded, and therefore not marked required below.
  std::optional<std::string> model_id;
  std::string created_at;
  std::string updated_at;

  static constexpr std::string_view kName = "Conversation";
  static const auto& fields() {
    static const auto f = std::make_tuple(
        field("conversation_id", &Conversation::conversation_id).required(),
        field("title", &Conversation::title).required(), field("model_id", &Conversation::model_id),
        field("created_at", &Conversation::created_at).required(),
        field("updated_at", &Conversation::updated_at).required());
    return f;
  }
};

// A conversation with its messages, oldest first.
struct ConversationDetail : Conversation {
  std::vector<Message> messages;

  static constexpr std::string_view kName = "ConversationDetail";
  static const auto& fields() {
    // The inherited five entries come first and messages sixth. This fields() hides the base's
    // rather than overriding it, so code that names Conversation sees five fields even for a
    // detail object.
    static const auto f =
        std::tuple_cat(Conversation::fields(), std::make_tuple(field("messages", &ConversationDetail::messages)));
    return f;
  }
};

struct CreateConversationRequest {
  // Optional here, whereas the update request below marks its title required, since the title is
  // all that request carries.
  std::optional<std::string> title;

  static constexpr std::string_view kName = "CreateConversationRequest";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("title", &CreateConversationRequest::title));
    return f;
  }
};

struct UpdateConversationRequest {
  std::string title;

  static constexpr std::string_view kName = "UpdateConversationRequest";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("title", &UpdateConversationRequest::title).required());
    return f;
  }
};

}  // namespace hm::schema
