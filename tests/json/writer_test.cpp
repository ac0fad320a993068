#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace hm::json {
namespace {

boost::json::value sample() {
  boost::json::object o;
  o["type"] = "token";
  o["text"] = "a\"b\\c\nd\r\t\b\f/\x01\x7f é 😀";
  o["n"] = -3;
  o["list"] = boost::json::array{};
  o["nested"] = boost::json::object{{"x", nullptr}, {"y", true}};
  return o;
}

TEST(JsonWriter, EventFormIsOneAsciiLineWithBlanks) {
  EXPECT_EQ(write_event(sample()),
            R"({"type": "token", "text": "a\"b\\c\nd\r\t\b\f/\u0001\u007f \u00e9 \ud83d\ude00", "n": -3, )"
            R"("list": [], "nested": {"x": null, "y": true}})");
}

TEST(JsonWriter, CompactFormKeepsNonAsciiAndHasNoBlanks) {
  EXPECT_EQ(write_compact(sample()),
            "{\"type\":\"token\",\"text\":\"a\\\"b\\\\c\\nd\\r\\t\\b\\f/\\u0001\x7f é 😀\",\"n\":-3,"
            "\"list\":[],\"nested\":{\"x\":null,\"y\":true}}");
}

TEST(JsonWriter, NumbersWithFractionAlwaysShowOne) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{0.7, "0.7"}, {1.0, "1.0"}, {2.0, "2.0"}, {0.0, "0.0"}, {-0.5, "-0.5"}, {1e16, "1e+16"}};
  for (const auto& c : cases) EXPECT_EQ(write_compact(boost::json::value(c.in)), c.out) << c.in;
  EXPECT_EQ(write_compact(boost::json::value(int64_t{4900000000})), "4900000000");
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacter) {
  boost::json::value v(boost::json::string("a\xff" "b"));
  EXPECT_EQ(write_event(v), R"("a\ufffdb")");
  EXPECT_EQ(write_compact(v), "\"a\xEF\xBF\xBD" "b\"");
}

// Values of every kind but doubles, with strings of valid UTF-8 that reach each
// escaping rule: every control character, U+007F, the solidus, characters of two,
// three and four bytes up to U+10FFFF, line and paragraph separators, escapes in
// member names, the largest and smallest integers, empty and nested containers.
std::vector<boost::json::value> values_without_doubles() {
  std::string controls;
  for (char c = 0; c < 0x20; ++c) controls += c;
  boost::json::object names;
  names["plain"] = 1;
  names["quote\" back\\slash\n"] = 2;
  names["\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"] = 3;
  names[""] = 4;
  return {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<int64_t>::min(),
      std::numeric_limits<int64_t>::max(),
      std::numeric_limits<uint64_t>::max(),
      "",
      boost::json::string(controls),
      "\x7f / \\ \" \\u0041",
      "\xc2\x80 \xc3\xa9 \xdf\xbf \xe0\xa0\x80 \xe2\x80\xa8 \xe2\x80\xa9 \xef\xbb\xbf \xef\xbf\xbd \xef\xbf\xbf",
      "\xf0\x90\x80\x80 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
      names,
      boost::json::array{},
      boost::json::object{},
      boost::json::array{boost::json::object{}, boost::json::array{boost::json::array{}}, nullptr, "x", -7},
      boost::json::object{{"type", "token"}, {"text", " wa\xc3\xa9\n"}, {"nested", boost::json::object{{"a", 1}}}},
  };
}

bool pure_ascii_line(const std::string& s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Where Boost.JSON's serializer has an answer of the same form, the writers give it:
// the compact form is serialize()'s text byte for byte, and the event form is text
// that Boost.JSON reads back as the same value.
TEST(JsonWriter, AgreesWithBoostJson) {
  for (const auto& v : values_without_doubles()) {
    const std::string expected = boost::json::serialize(v);
    EXPECT_EQ(write_compact(v), expected);
    const std::string event = write_event(v);
    EXPECT_TRUE(pure_ascii_line(event)) << event;
    boost::json::error_code ec;
    const boost::json::value back = boost::json::parse(event, ec);
    ASSERT_FALSE(ec) << event << ": " << ec.message();
    EXPECT_EQ(back, v) << event;
    EXPECT_EQ(boost::json::serialize(back), expected) << event;
  }
}

// serialize() writes every double in exponent form ("7E-1"); the writers write the
// shortest text instead. Both read back, through Boost.JSON, as the same double,
// bit for bit (the sign of zero included), and as a double, never an integer.
TEST(JsonWriter, DoublesReadBackAsBoostJsonReadsItsOwn) {
  const double cases[] = {0.7,
                          1.0,
                          0.1,
                          1.0 / 3,
                          -0.0,
                          0.0,
                          1e15,
                          1e16,
                          123456789.125,
                          1e-7,
                          9007199254740993.0,
                          -1e300,
                          std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::min(),
                          std::numeric_limits<double>::denorm_min()};
  for (const double d : cases) {
    const boost::json::value v(d);
    for (const std::string& text : {write_compact(v), write_event(v), boost::json::serialize(v)}) {
      const boost::json::value back = boost::json::parse(text);
      ASSERT_TRUE(back.is_double()) << text;
      EXPECT_EQ(std::bit_cast<uint64_t>(back.get_double()), std::bit_cast<uint64_t>(d)) << text;
    }
    EXPECT_EQ(write_event(v), write_compact(v));
  }
}

}  // namespace
}  // namespace hm::json
