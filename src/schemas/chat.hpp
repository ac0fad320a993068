#pragma once
// The body of POST /api/chat and the events of its stream.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "schemas/common.hpp"
#include "schemas/record.hpp"

namespace hm::schema {

struct ChatRequest {
  // The conversation to continue; null, absent, empty or unknown starts a new one.
  std::optional<std::string> conversation_id;
  // The user's message, used exactly as received.
  std::string content;

  static constexpr std::string_view kName = "ChatRequest";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("conversation_id", &ChatRequest::conversation_id),
                                          field("content", &ChatRequest::content).required());
    return f;
  }
};

// The chat events, `type` first: one start, one token per piece of the reply, then
// done once the reply is stored, or error when the generation failed.

struct ChatStart {
  Const<"start"> type{};
  std::string conversation_id;  // the conversation in use, found or new

  static constexpr std::string_view kName = "ChatStart";
  static constexpr std::string_view kDescription = "First event: the conversation the question was stored in.";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("type", &ChatStart::type).required(),
                                          field("conversation_id", &ChatStart::conversation_id).required());
    return f;
  }
};

struct ChatToken {
  Const<"token"> type{};
  std::string content;  // one non-empty piece of the reply, as generated

  static constexpr std::string_view kName = "ChatToken";
  static constexpr std::string_view kDescription =
      "One piece of the reply, in order; the reply is the pieces joined with nothing between them.";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("type", &ChatToken::type).required(),
                                          field("content", &ChatToken::content).required());
    return f;
  }
};

struct ChatError {
  Const<"error"> type{};
  std::string error;  // the failure's message (may be empty)

  static constexpr std::string_view kName = "ChatError";
  static constexpr std::string_view kDescription =
      "Last event when the generation failed: its message, possibly empty. No reply is stored.";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("type", &ChatError::type).required(),
                                          field("error", &ChatError::error).required());
    return f;
  }
};

struct ChatDone {
  Const<"done"> type{};
  std::string message_id;       // the stored reply
  std::vector<Source> sources;  // the passages the model was given, in order

  static constexpr std::string_view kName = "ChatDone";
  static constexpr std::string_view kDescription =
      "Last event once the reply is stored: its message id and the passages it may cite.";
  static const auto& fields() {
    static const auto f = std::make_tuple(field("type", &ChatDone::type).required(),
                                          field("message_id", &ChatDone::message_id).required(),
                                          field("sources", &ChatDone::sources).required());
    return f;
  }
};

using ChatEvent = std::variant<ChatStart, ChatToken, ChatError, ChatDone>;

}  // namespace hm::schema
