/*
 * Checks how Utf8Pieces turns byte tokens into text, using a fresh object for each table row.
 * Expected values are lists of pieces, so a row fixes where the text is split as well as its
 * bytes.
 */
#include "llm/utf8_pieces.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hm::llm {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

// Feeds `tokens` one at a time and returns every non-empty piece, the final
// flush included.
std::vector<std::string> pieces(const std::vector<std::string>& tokens) {
  Utf8Pieces p;
  std::vector<std::string> out;
  for (const auto& t : tokens) {
    if (auto s = p.push(t); !s.empty()) out.push_back(s);
  }
  // A sequence still open after the last token comes out here: a trailing E2 82 gives one
  // replacement, not two.
  if (auto s = p.finish(); !s.empty()) out.push_back(s);
  return out;
}

TEST(Utf8Pieces, HoldsBackIncompleteCharactersAndReplacesBrokenOnes) {
  struct Case {
    const char* what;
    std::vector<std::string> tokens;
    std::vector<std::string> expected;
  };
  // A cut-off but so far valid sequence becomes one replacement, while bytes that cannot continue
  // one are replaced singly: A0 may not follow ED, so ED A0 80 gives three. The literal after \x80
  // is split because b would otherwise be read as another hex digit.
  const std::vector<Case> cases = {
      {"ascii passes through", {" hello", " world"}, {" hello", " world"}},
      {"emoji spelled as four byte tokens", {"\xF0", "\x9F", "\x94", "\xA5"}, {"\xF0\x9F\x94\xA5"}},
      {"character split across words", {"caf\xC3", "\xA9 ok"}, {"caf", "\xC3\xA9 ok"}},
      {"stray continuation byte", {"a\x80" "b"}, {"a" + kReplacement + "b"}},
      {"lead byte cut off by another lead", {"\xE2\x82", "\xE2\x82\xAC"}, {kReplacement + "\xE2\x82\xAC"}},
      {"bytes that never start a character",
       {"\xC0\xC1\xF5\xFF"},
       {kReplacement + kReplacement + kReplacement + kReplacement}},
      {"surrogate half", {"\xED\xA0\x80"}, {kReplacement + kReplacement + kReplacement}},
      {"overlong three-byte form", {"\xE0\x80\x80"}, {kReplacement + kReplacement + kReplacement}},
      {"above U+10FFFF", {"\xF4\x90\x80\x80"}, {kReplacement + kReplacement + kReplacement + kReplacement}},
      {"unfinished at the end", {"ok", "\xE2\x82"}, {"ok", kReplacement}},
      {"repeated lone lead bytes", {"\xE2", "\xE2", "\xE2"}, {kReplacement, kReplacement, kReplacement}},
      {"empty tokens give nothing", {"", "", "x", ""}, {"x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pieces(c.tokens), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace hm::llm
