#include "http/sse.hpp"

#include <gtest/gtest.h>

namespace hm::http {
namespace {

// The desktop shell splits the stream at blank lines, so a payload must stay on one
// line whatever its text holds.
TEST(SseFrame, OneDataLineEndedByABlankLine) {
  struct Case {
    boost::json::object data;
    std::string frame;
  } cases[] = {
      {{{"type", "start"}}, "data: {\"type\": \"start\"}\n\n"},
      {{}, "data: {}\n\n"},
      {{{"type", "token"}, {"text", "a\n\nb\r\u00e9"}}, "data: {\"type\": \"token\", \"text\": \"a\\n\\nb\\r\\u00e9\"}\n\n"},
      {{{"n", 2}, {"ok", true}, {"x", nullptr}}, "data: {\"n\": 2, \"ok\": true, \"x\": null}\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(sse_frame(c.data), c.frame);
}

}  // namespace
}  // namespace hm::http
