/*
 * Checks, byte for byte, the chat messages that build_messages makes from a system prompt, stored
 * history, a question and a list of sources. Two small builders supply the sources and history
 * rows, and the tests compare roles and contents with literal text. With sources, the last user
 * message wraps the question in a reference block; without them it is the question alone.
 */
#include "rag/prompt.hpp"

#include <gtest/gtest.h>

namespace hm::rag {
namespace {

using schema::ChatMessage;
using schema::Message;
using schema::Source;

Source source(std::string label, std::string title, std::string locator, std::string snippet) {
  return {.label = std::move(label), .origin = "reference", .title = std::move(title),
          .locator = std::move(locator), .snippet = std::move(snippet)};
}

// The attached source lets the history test notice if sources of earlier turns leak into the
// contents sent again.
Message stored(std::string role, std::string content) {
  return {.message_id = "m", .conversation_id = "c", .role = std::move(role), .content = std::move(content),
          .sources = {source("S1", "water.pdf", "page 3", "Boil it.")}, .created_at = "t"};
}

// Ends with the newline after the start marker, so a case's blocks can follow directly. The worked
// example spells this text out itself, so changing the constant along with the prompt still fails
// there.
const std::string kOpening =
    "Use the following reference material to answer the question. Cite the sources you use inline as [S1], "
    "[S2], etc. If the material is not relevant, say so and answer from general knowledge.\n\n"
    "--- Reference material ---\n";

TEST(PromptTest, WorkedExampleByteForByte) {
  const auto messages =
      build_messages("Be brief.", {}, "How do I treat a burn?",
                     {source("S1", "first-aid.pdf", "page 12", "Cool the burn under running water for twenty minutes."),
                      source("S2", "Burn", "", "A burn is an injury to skin.")});
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].role, "system");
  EXPECT_EQ(messages[0].content, "Be brief.");
  EXPECT_EQ(messages[1].role, "user");
  // S2 has an empty locator, so its heading is the title alone, without the dash that joins title
  // and page in S1.
  const std::string expected =
      "Use the following reference material to answer the question. Cite the sources you use inline as [S1], "
      "[S2], etc. If the material is not relevant, say so and answer from general knowledge.\n"
      "\n"
      "--- Reference material ---\n"
      "[S1] first-aid.pdf \xE2\x80\x94 page 12\n"
      "Cool the burn under running water for twenty minutes.\n"
      "\n"
      "[S2] Burn\n"
      "A burn is an injury to skin.\n"
      "--- End reference material ---\n"
      "\n"
      "Question: How do I treat a burn?";
  EXPECT_EQ(messages[1].content, expected);
  EXPECT_EQ(messages[1].content.find('\r'), std::string::npos);
}

TEST(PromptTest, WithoutSourcesTheQuestionIsUnchangedAndHistoryIsVerbatim) {
  const std::vector<Message> history = {stored("user", "  first [S1]\r\n"), stored("assistant", "Boil it [S1]."),
                                        stored("user", "again"), stored("system", "odd but stored")};
  const auto messages = build_messages("", history, "\n  Hello  ", {});
  // One system message, four history rows and the question make six. The empty system prompt still
  // gets its message, and the stored system row keeps its role and place.
  const schema::ChatMessages expected = {{"system", ""},
                                         {"user", "  first [S1]\r\n"},
                                         {"assistant", "Boil it [S1]."},
                                         {"user", "again"},
                                         {"system", "odd but stored"},
                                         {"user", "\n  Hello  "}};
  // A fatal check, since the loop indexes messages by the expected size.
  ASSERT_EQ(messages.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(messages[i].role, expected[i].role) << i;
    EXPECT_EQ(messages[i].content, expected[i].content) << i;
  }
}

TEST(PromptTest, EmptySnippetsAndLocatorsAndRawTexts) {
  struct Case {
    std::vector<Source> sources;
    std::string blocks;  // what stands between the opening and the closing
  };
  const std::vector<Case> cases = {
      // An empty snippet followed by another block: two empty lines between first lines.
      {{source("S1", "a.txt", "page 1", ""), source("S2", "b", "", "x")}, "[S1] a.txt \xE2\x80\x94 page 1\n\n\n[S2] b\nx"},
      // An empty snippet as the last block: one empty line before the end marker.
      {{source("S1", "a.txt", "page 1", "x"), source("S2", "Burn", "", "")}, "[S1] a.txt \xE2\x80\x94 page 1\nx\n\n[S2] Burn\n"},
      // Texts go in as they are, labels are not renumbered.
      {{source("S7", " t\"<b>", "A/b c", "  line\nline\\ ")}, "[S7]  t\"<b> \xE2\x80\x94 A/b c\n  line\nline\\ "},
  };
  for (const auto& c : cases) {
    const auto messages = build_messages("sys", {}, " q ", c.sources);
    ASSERT_EQ(messages.size(), 2u);
    // The newline before the end marker is added even after an empty snippet: "[S2] Burn\n" plus
    // "\n---" leaves one empty line. The question keeps its own spaces, so " q " gives two after
    // the colon.
    EXPECT_EQ(messages[1].content, kOpening + c.blocks + "\n--- End reference material ---\n\nQuestion:  q ");
  }
}

}  // namespace
}  // namespace hm::rag
