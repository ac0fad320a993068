/*
 * Checks how a chat prompt is cut down to a token budget and how much of the context is set aside
 * for the reply. A byte counter stands in for the tokenizer, so each budget in the table is a
 * plain sum of content lengths. Every case runs fit_prompt, then rebuilds the prompt with
 * build_messages from the history and passages reported as kept, and the two must agree. A last
 * test covers the path where nothing has to go.
 */
#include "rag/prompt_fit.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rag/prompt.hpp"

namespace hm::rag {
namespace {

using schema::Message;
using schema::Source;

// One "token" per byte of content: enough to tell what went into the prompt.
size_t bytes(const schema::ChatMessages& messages) {
  // Roles and ids add nothing to the count, so budgets can be exact to the byte.
  size_t n = 0;
  for (const auto& m : messages) n += m.content.size();
  return n;
}

Message msg(std::string role, std::string content) {
  return {.message_id = "m", .conversation_id = "c", .role = std::move(role), .content = std::move(content)};
}

std::string label(size_t i) {
  std::string out = "S";
  out += std::to_string(i);
  return out;
}

std::vector<Source> passages(int n) {
  std::vector<Source> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back({.label = label(static_cast<size_t>(i)), .origin = "reference", .title = "t",
                   .snippet = std::string(100, 'p')});
  }
  return out;
}

// The contents of the history messages that stayed, in order.
std::vector<std::string> kept_history(const FittedPrompt& f) {
  // The first message is taken to be the system prompt and the last the question. Writing the
  // bound as i + 1 keeps it from wrapping below zero when there are no messages.
  std::vector<std::string> out;
  for (size_t i = 1; i + 1 < f.messages.size(); ++i) out.push_back(f.messages[i].content);
  return out;
}

TEST(ReplyRoom, TheTokenLimitButAtMostAQuarterOfTheContext) {
  // A quarter of 4096 is 1024, so a limit of 2048 is cut to that; a quarter of 512 is 128, which
  // leaves a limit of 64 alone.
  EXPECT_EQ(reply_room(4096, 1024), 1024u);
  EXPECT_EQ(reply_room(4096, 2048), 1024u);
  EXPECT_EQ(reply_room(512, 64), 64u);
  EXPECT_EQ(reply_room(512, 1024), 128u);
}

TEST(FitPrompt, WhatIsLeftOutAndWhatStays) {
  // A history of 50-byte messages (u1 a1 u2 a2 ...), a 20-byte question, a 10-byte
  // system prompt; passages of about 110 bytes in the reference block.
  const auto h = [](std::vector<std::string> roles) {
    std::vector<Message> out;
    // The first byte tells the role and the repeated digit the position, so a wrong message kept
    // in place of another shows up in the content comparison.
    for (size_t i = 0; i < roles.size(); ++i) out.push_back(msg(roles[i], roles[i][0] + std::string(49, static_cast<char>('0' + i))));
    return out;
  };
  const std::string question(20, 'q');
  struct Case {
    const char* what;
    std::vector<std::string> roles;
    int sources;
    size_t budget;
    size_t history_left_out;
    size_t passages_left_out;
    bool fits;
  };
  // Four messages make 10 + 20 + 4 * 50 = 230 bytes: a budget of 230 keeps all, 229 drops a pair
  // and leaves 130, and 129 drops the next and leaves 30. The budgets of 700 and 400 also depend
  // on the text build_messages puts around the passages, so rewording it can shift those cases.
  const std::vector<Case> cases = {
      {"everything fits", {"user", "assistant", "user", "assistant"}, 0, 230, 0, 0, true},
      {"the oldest pair leaves first", {"user", "assistant", "user", "assistant"}, 0, 229, 2, 0, true},
      {"then the next pair", {"user", "assistant", "user", "assistant"}, 0, 129, 4, 0, true},
      {"a leading reply leaves alone", {"assistant", "user", "assistant"}, 0, 179, 1, 0, true},
      {"a question without its reply leaves alone", {"user", "user", "assistant"}, 0, 179, 1, 0, true},
      {"a reply leaves with its question", {"user", "assistant", "assistant", "user"}, 0, 179, 3, 0, true},
      {"history before passages", {"user", "assistant"}, 3, 700, 2, 0, true},
      {"then passages from the end", {"user", "assistant"}, 3, 400, 2, 2, true},
      {"every passage", {"user", "assistant"}, 3, 30, 2, 3, true},
      {"the question alone is too long", {"user", "assistant"}, 3, 29, 2, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto history = h(c.roles);
    const auto sources = passages(c.sources);
    const auto f = fit_prompt("system 10b", history, question, sources, c.budget, bytes);
    EXPECT_EQ(f.history_left_out, c.history_left_out);
    EXPECT_EQ(f.passages_left_out, c.passages_left_out);
    EXPECT_EQ(f.fits, c.fits);
    // The prompt is exactly build_messages' of what stayed: the newest history and
    // the first passages, labels unchanged.
    const std::vector<Message> rest(history.begin() + static_cast<std::ptrdiff_t>(f.history_left_out), history.end());
    // Passages leave from the end, so the remaining labels still run from S1 without gaps.
    const std::vector<Source> first(sources.begin(), sources.end() - static_cast<std::ptrdiff_t>(f.passages_left_out));
    ASSERT_EQ(f.sources.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(f.sources[i].label, label(i + 1));
    const auto expected = build_messages("system 10b", rest, question, first);
    ASSERT_EQ(f.messages.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(f.messages[i].role, expected[i].role);
      EXPECT_EQ(f.messages[i].content, expected[i].content);
    }
    EXPECT_EQ(f.tokens, bytes(f.messages));
    if (f.fits) {
      EXPECT_LE(f.tokens, c.budget);
    }
    // With all history gone there is no front to look at, and untouched history may begin with a
    // reply.
    if (f.history_left_out > 0 && f.history_left_out < history.size()) {
      EXPECT_EQ(rest.front().role, "user") << "the history never starts with a reply";
    }
  }
}

TEST(FitPrompt, APromptThatFitsIsCountedOnceAndLeftAsItIs) {
  const std::vector<Message> history = {msg("assistant", "a reply first"), msg("user", "u"), msg("user", "u2")};
  const auto sources = passages(2);
  int counts = 0;
  const auto f = fit_prompt("", history, " q ", sources, 100000, [&](const schema::ChatMessages& m) {
    ++counts;
    return bytes(m);
  });
  // A second count would mean the prompt was measured again although the first result was already
  // within the budget.
  EXPECT_EQ(counts, 1);
  EXPECT_TRUE(f.fits);
  EXPECT_EQ(kept_history(f), (std::vector<std::string>{"a reply first", "u", "u2"}));
  const auto expected = build_messages("", history, " q ", sources);
  EXPECT_EQ(f.messages.back().content, expected.back().content);
  EXPECT_EQ(f.sources.size(), 2u);
}

}  // namespace
}  // namespace hm::rag
