#include "text/white_space.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace hm::text {
namespace {

TEST(WhiteSpace, SetAtItsEdges) {
  struct Case {
    char32_t c;
    bool white;
  } cases[] = {
      {0x08, false}, {0x09, true},    {0x0D, true},    {0x0E, false},   {0x1B, false},   {0x1C, true},
      {0x1F, true},  {0x20, true},    {0x21, false},   {0x84, false},   {0x85, true},    {0xA0, true},
      {0x1680, true}, {0x1FFF, false}, {0x2000, true},  {0x200A, true},  {0x200B, false}, {0x2028, true},
      {0x2029, true}, {0x202F, true},  {0x205F, true},  {0x3000, true},  {0xFEFF, false}, {'a', false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_white_space(c.c), c.white) << std::hex << static_cast<uint32_t>(c.c);
}

// The ZIM search skips a blank question and the Word reader drops a blank paragraph
// by this one test, so a text that is blank for one is blank for the other.
TEST(WhiteSpace, BlankText) {
  struct Case {
    std::string_view text;
    bool blank;
  } cases[] = {
      {"", true},
      {" \t\r\n\v\f", true},
      {"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", true},  // U+00A0, U+3000, U+2028
      {"a", false},
      {"  x  ", false},
      {"\xE2\x80\x8B", false},     // U+200B, zero width but not white space
      {"\xEF\xBB\xBF", false},     // U+FEFF
      {" \xFF ", false},           // an invalid byte is not white space
      {" \xC2", false},            // nor is a sequence cut off at the end
      {"\xED\xA0\x80", false},     // nor an encoded surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(is_blank(c.text), c.blank) << testing::PrintToString(std::string(c.text));
}

TEST(WhiteSpace, TrimStopsAtTheFirstOtherCodePointOrInvalidByte) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80hi\xC2\xA0", "hi"},                       // U+3000 and U+00A0 around
      {"\xE2\x80\x8Bhi\xE2\x80\x8B", "\xE2\x80\x8Bhi\xE2\x80\x8B"},  // U+200B stays
      {" \xFF hi \xFF ", "\xFF hi \xFF"},
      {"hi \xC2", "hi \xC2"},                                 // cut-off sequence at the end
      {"hi \x80\xA0", "hi \x80\xA0"},                         // continuation bytes without a lead
      {"\xC2\xA0", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace hm::text
