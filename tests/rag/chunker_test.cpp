#include "rag/chunker.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hm::rag {
namespace {

// "w1 w2 ... wN"
std::string words(int first, int last, const std::string& separator = " ") {
  std::string out;
  for (int i = first; i <= last; ++i) {
    if (i != first) out += separator;
    out += 'w';
    out += std::to_string(i);
  }
  return out;
}

TEST(ChunkText, DefaultWindowsAtTheBoundaries) {
  struct Case {
    int word_count;
    std::vector<std::pair<int, int>> chunks;  // first and last word of each chunk
  };
  const std::vector<Case> cases = {
      {1, {{1, 1}}},
      {400, {{1, 400}}},
      {401, {{1, 400}, {341, 401}}},
      {740, {{1, 400}, {341, 740}}},
      {741, {{1, 400}, {341, 740}, {681, 741}}},
      {1081, {{1, 400}, {341, 740}, {681, 1080}, {1021, 1081}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word_count);
    std::vector<std::string> expected;
    for (auto [first, last] : c.chunks) expected.push_back(words(first, last));
    EXPECT_EQ(chunk_text(words(1, c.word_count)), expected);
  }
}

TEST(ChunkText, NoWordsGiveNoChunks) {
  for (std::string text : {std::string(), std::string(" \t\n\r\v\f"), std::string("\u00a0\u2003\u3000\u0085")}) {
    EXPECT_TRUE(chunk_text(text).empty());
  }
}

TEST(ChunkText, WhiteSpaceRunsBecomeOneBlankAndPunctuationStays) {
  EXPECT_EQ(chunk_text("  Boil\nwater,\tthen   cool it.\r\n"), std::vector<std::string>{"Boil water, then cool it."});
}

TEST(ChunkText, ExactlyTheListedCodePointsSeparateWords) {
  const std::vector<std::string> separators = {
      "\t", "\n", "\v", "\f", "\r", " ", "\x1c", "\x1d", "\x1e", "\x1f", "\u0085", "\u00a0", "\u1680",
      "\u2000", "\u2005", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (const auto& sep : separators) {
    EXPECT_EQ(chunk_text("a" + sep + "b"), std::vector<std::string>{"a b"}) << "separator " << sep.size();
  }
  // Zero-width space, byte-order mark, zero-width (non-)joiners, U+180E and backspace
  // belong to words.
  const std::vector<std::string> joiners = {"\u200b", "\ufeff", "\u200c", "\u200d", "\u180e", "\x08"};
  for (const auto& join : joiners) {
    EXPECT_EQ(chunk_text("a" + join + "b"), std::vector<std::string>{"a" + join + "b"});
  }
}

TEST(ChunkText, InvalidBytesBelongToWords) {
  EXPECT_EQ(chunk_text("a\xff b\xc3"), (std::vector<std::string>{"a\xff b\xc3"}));
}

TEST(ChunkText, StepIsAtLeastOne) {
  // target 3, overlap 5: a new chunk at every word until one reaches the end.
  EXPECT_EQ(chunk_text(words(1, 5), 3, 5), (std::vector<std::string>{words(1, 3), words(2, 4), words(3, 5)}));
  EXPECT_EQ(chunk_text(words(1, 5), 3, 3), (std::vector<std::string>{words(1, 3), words(2, 4), words(3, 5)}));
  // target 2, overlap 0: disjoint windows.
  EXPECT_EQ(chunk_text(words(1, 5), 2, 0), (std::vector<std::string>{words(1, 2), words(3, 4), words(5, 5)}));
}

TEST(ChunkText, ConsecutiveChunksShareTheOverlap) {
  const auto chunks = chunk_text(words(1, 5000, "\n"));
  ASSERT_EQ(chunks.size(), 1 + (5000 - 400 + 339) / 340);
  for (size_t i = 0; i + 1 < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i], words(static_cast<int>(i * 340 + 1), static_cast<int>(i * 340 + 400)));
  }
  EXPECT_TRUE(chunks.back().ends_with(" w5000"));
}

}  // namespace
}  // namespace hm::rag
