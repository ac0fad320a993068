#pragma once
// The head of a plain answer (a body of known length), written by hand: the server's
// most frequent work, where Beast's general serializer costs more than the answer.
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
