#include "json/writer.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace hm::json
