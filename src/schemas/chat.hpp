#pragma once
// The body of POST /api/chat.
#include <optional>
#include <string>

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

}  // namespace hm::schema
