#include "http/sse.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>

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

// Several events go out in one write, chunk after chunk: the same bytes as one
// chunk each from Beast's own chunk encoder.
TEST(SseChunk, TheBytesOfBeastsChunkPerEvent) {
  const boost::json::object events[] = {
      {},
      {{"type", "token"}, {"content", " hello"}},
      {{"type", "token"}, {"content", std::string(300, 'x')}},  // a length of three hexadecimal digits
      {{"type", "token"}, {"content", std::string(70000, '\n')}},
  };
  std::string ours;
  std::string beasts;
  for (const auto& e : events) {
    append_sse_chunk(ours, e);
    const std::string frame = sse_frame(e);
    beasts += boost::beast::buffers_to_string(boost::beast::http::make_chunk(boost::asio::buffer(frame)));
  }
  EXPECT_EQ(ours, beasts);
}

}  // namespace
}  // namespace hm::http
