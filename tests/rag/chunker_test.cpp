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

// The chunks of `pieces` fed one by one, taken as they come and at the end.
std::vector<std::string> chunk_pieces(const std::vector<std::string_view>& pieces, int target, int overlap) {
  Chunker chunker(target, overlap);
  std::vector<std::string> out;
  for (auto piece : pieces) {
    chunker.feed(piece);
    for (auto& c : chunker.take()) out.push_back(std::move(c));
  }
  chunker.finish();
  for (auto& c : chunker.take()) out.push_back(std::move(c));
  return out;
}

// Wherever a text is cut into pieces, the chunks are those of the whole text: a cut
// inside a word, inside a multi-byte separator or word character, or inside an
// invalid or unfinished sequence changes nothing.
TEST(Chunker, PiecesGiveTheChunksOfTheWholeText) {
  const std::vector<std::string> texts = {
      "",
      "   ",
      "one",
      "Boil water\r\nthen\tcool it.  ",
      "a\u00a0b\u2028c\u3000d\u0085e",              // two- and three-byte separators
      "caf\u00e9 \U0001F600smile na\u00efve",       // multi-byte word characters
      "x\u200by \ufeffz",                           // joiners that are no separators
      "bad\xff byte \x80lone \xc3",                 // invalid bytes, one at the very end
      "cut\xe2\x80 short\xf0\x9f\x98" "A end \xe2", // sequences cut short by other bytes
      "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11",
      "\xe2\x80\x83lead and trail\xe3\x80\x80",
  };
  for (const auto& text : texts) {
    for (const auto& [target, overlap] : {std::pair{400, 60}, std::pair{3, 1}, std::pair{2, 0}, std::pair{2, 5}}) {
      SCOPED_TRACE(::testing::PrintToString(text) + " target " + std::to_string(target));
      const auto whole = chunk_text(text, target, overlap);
      for (size_t cut = 0; cut <= text.size(); ++cut) {
        const std::string_view t(text);
        EXPECT_EQ(chunk_pieces({t.substr(0, cut), t.substr(cut)}, target, overlap), whole) << "cut at " << cut;
      }
      for (size_t size = 1; size <= 4; ++size) {
        std::vector<std::string_view> pieces;
        for (size_t at = 0; at < text.size(); at += size) pieces.push_back(std::string_view(text).substr(at, size));
        EXPECT_EQ(chunk_pieces(pieces, target, overlap), whole) << "pieces of " << size;
      }
    }
  }
}

// A run without white space longer than the longest word (binary junk, a 2 GiB
// sparse file) is cut into words a chunk can hold, where a character ends, the same
// wherever the pieces split it.
TEST(Chunker, ARunLongerThanTheLongestWordIsCutWhereACharacterEnds) {
  std::string run;
  while (run.size() < 2 * kMaxWordBytes + 100) run += "x\u00e9";  // 1 + 2 bytes
  const std::string text = "a " + run + " b";
  const auto chunks = chunk_text(text, 1, 0);  // a chunk per word
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0], "a");
  EXPECT_EQ(chunks[1] + chunks[2] + chunks[3], run);
  EXPECT_EQ(chunks[4], "b");
  for (size_t i = 1; i <= 3; ++i) EXPECT_LE(chunks[i].size(), kMaxWordBytes);
  EXPECT_EQ(chunks[1].back(), 'x') << "cut inside a character";
  EXPECT_EQ(chunks[2].back(), 'x') << "cut inside a character";
  for (const size_t size : {size_t{1}, size_t{4096}, size_t{65537}}) {
    std::vector<std::string_view> pieces;
    for (size_t at = 0; at < text.size(); at += size) pieces.push_back(std::string_view(text).substr(at, size));
    EXPECT_EQ(chunk_pieces(pieces, 1, 0), chunks) << "pieces of " << size;
  }
}

// A chunk is handed out as soon as its last word has ended, before the text does.
TEST(Chunker, AChunkCanBeTakenOnceItsLastWordHasEnded) {
  Chunker chunker;
  chunker.feed(words(1, 400));
  EXPECT_TRUE(chunker.take().empty());  // w400 may go on in the next piece
  chunker.feed("\n");
  chunker.feed(words(401, 740));
  chunker.feed(" ");
  EXPECT_EQ(chunker.take(), (std::vector<std::string>{words(1, 400), words(341, 740)}));
  chunker.feed(words(741, 800));
  EXPECT_TRUE(chunker.take().empty());
  chunker.finish();
  EXPECT_EQ(chunker.take(), (std::vector<std::string>{words(681, 800)}));
}

}  // namespace
}  // namespace hm::rag
