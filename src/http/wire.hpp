#pragma once
// The head of a plain answer (a body of known length), written by hand: the server's
// most frequent work, where Beast's general serializer costs more than the answer.
//
// Fast path. It stands in for Boost.Beast's response serializer (Beast 345, of
// Boost 1.81 as Debian 12 ships it in libboost1.81-dev). Building a
// bhttp::response<string_body> and serializing its head takes 1.57 us, this head
// 0.076 us (bench/fast_paths.sh, "head": 0.05x). Sent with the body in one gather
// write, it was one of the changes that took GET /api/health from 0.49x to 0.81x
// of llama-server's request rate in bench/frame_vs_llama_server.sh. Answers of any
// other shape still go through Beast: the CORS preflight answers (http/pipeline)
// and the heads of event streams (chunked). Statuses 1xx, 204 and 304, which Beast
// writes without a Content-Length and the service never sends, are outside this
// contract. tests/http/wire_test.cpp proves the bytes are Beast's:
// PlainHead.SameBytesAsBeast (each kind of answer the service writes) and
// PlainHead.SameBytesAsBeastForEveryStatus (200 to 599, with and without the
// optional fields).
//
// The bytes are exactly those Beast writes for the same response built field by
// field in this order:
//
//   HTTP/1.1 <status> <reason>\r\n
//   Content-Type: <content_type>\r\n
//   Allow: <allow>\r\n                              (when `allow` is not empty)
//   Access-Control-Allow-Origin: <cors_origin>\r\n  (when `cors_origin` is not empty,
//   Vary: Origin\r\n                                 with Vary)
//   Connection: close\r\n                           (when not `keep_alive`)
//   Content-Length: <content_length>\r\n
//   \r\n
#include <cstddef>
#include <string>
#include <string_view>

namespace hm::http {

struct PlainHead {
  unsigned status = 200;
  std::string_view content_type;
  std::string_view allow;
  std::string_view cors_origin;
  bool keep_alive = true;
  size_t content_length = 0;
};

// Appends the head to `out`.
void write_plain_head(const PlainHead& head, std::string& out);

}  // namespace hm::http
