/*
 * Checks the ASCII helpers lower and trim against tables of inputs and expected results, including
 * bytes outside ASCII, which both must leave alone.
 */
#include "text/ascii.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace hm::text {
namespace {

TEST(Ascii, LowerChangesOnlyAsciiCapitals) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"AZ@[`{az09", "az@[`{az09"},                 // the bytes on either side of A-Z and a-z
      {"\xC3\x80\xC3\xA9X", "\xC3\x80\xC3\xA9x"},     // U+00C0 stays as it is
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  // PrintToString escapes control and non-ASCII bytes, so a failing case can be told from its
  // message.
  for (const auto& c : cases) EXPECT_EQ(lower(c.in), c.out) << testing::PrintToString(std::string(c.in));
}

// The set passed in decides what goes: "gzip\r\n" keeps its line end under kSpaceTab, while the
// ETag line loses its own because its set names CR and LF.
TEST(Ascii, TrimRemovesOnlyTheGivenBytesAtEitherEnd) {
  struct Case {
    std::string_view in;
    std::string_view blanks;
    std::string_view out;
  } cases[] = {
      {"", kSpaceTab, ""},
      {" \t ", kSpaceTab, ""},
      {" \tchunked\t ", kSpaceTab, "chunked"},
      {"a \t b", kSpaceTab, "a \t b"},
      {"gzip\r\n", kSpaceTab, "gzip\r\n"},
      {" ETag: x \r\n", " \t\r\n", "ETag: x"},
      {"\xC2\xA0x", kSpaceTab, "\xC2\xA0x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in, c.blanks), c.out) << testing::PrintToString(std::string(c.in));
  }
  EXPECT_EQ(trim("  x\t"), "x");  // space and tab by default
}

}  // namespace
}  // namespace hm::text
