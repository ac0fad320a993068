#pragma once
// Records shared across route families: the cited passage and the chat message.
#include <string>
#include <vector>

#include "schemas/record.hpp"

namespace hm::schema {

// One passage handed to the model and cited in an answer.
struct Source {
  std::string label;     // "S1", "S2", ... once numbered; empty before
  std::string origin;    // "reference" or "wikipedia"
  std::string title;
  std::string locator;   // "page N" or the entry path inside a ZIM archive
  std::string snippet;   // at most 400 code points of the passage

  static constexpr std::string_view kName = "Source";
  static const auto& fields() {
    static const auto f = std::make_tuple(
        field("label", &Source::label).required(), field("origin", &Source::origin).required(),
        field("title", &Source::title).required(), field("locator", &Source::locator),
        field("snippet", &Source::snippet));
    return f;
  }
};

// One entry of the message list a generation consumes.
struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};
using ChatMessages = std::vector<ChatMessage>;

}  // namespace hm::schema
