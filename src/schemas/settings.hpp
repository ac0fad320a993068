/*
 * Declares the settings record with its defaults and accepted ranges. No field is required, so {}
 * validates to the defaults; parse() starts from a fresh Settings, so a key left out gets its
 * default and not a previously stored value.
 */
#pragma once
// The user's settings document.
#include <string>

#include "schemas/record.hpp"

namespace hm::schema {

// Adjacent literals are joined without a separator, so each piece but the last must end in a
// space.
inline constexpr std::string_view kDefaultSystemPrompt =
    "You are Hollowmere-AI, an offline assistant for survival, preparedness, first aid, repairs, and "
    "practical knowledge. Answer clearly and concisely, using step-by-step instructions when helpful. When "
    "reference material is provided, base your answer on it and cite sources inline as [S1], [S2], and so on. "
    "If the material does not cover the question, say so plainly and answer from general knowledge while "
    "noting the uncertainty. For medical, legal, or life-threatening situations, advise seeking professional "
    "help when it is available. Never invent facts or citations.";

struct Settings {
  // Braces are needed: std::string's constructor from a string_view is explicit.
  std::string system_prompt{kDefaultSystemPrompt};
  double temperature = 0.7;
  int max_tokens = 1024;
  int context_length = 4096;
  int top_k_passages = 5;
  bool use_knowledge_base = true;
  std::string theme = "dark";

  static constexpr std::string_view kName = "Settings";
  static const auto& fields() {
    // Range ends are inclusive: 16 and 8192 pass for max_tokens, 15 gives a "greater_than_equal"
    // problem.
    static const auto f = std::make_tuple(
        field("system_prompt", &Settings::system_prompt),
        field("temperature", &Settings::temperature).range(0.0, 2.0),
        field("max_tokens", &Settings::max_tokens).range(16, 8192),
        field("context_length", &Settings::context_length).range(512, 32768),
        field("top_k_passages", &Settings::top_k_passages).range(0, 20),
        field("use_knowledge_base", &Settings::use_knowledge_base),
        field("theme", &Settings::theme).one_of({"dark", "light"}));
    return f;
  }
};

}  // namespace hm::schema
