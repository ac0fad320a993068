// The hand-written head of a plain answer against Beast's own serializer, byte for
// byte, for every kind of answer the server writes.
#include "http/wire.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <boost/beast/http.hpp>

namespace hm::http {
namespace {

namespace bhttp = boost::beast::http;

// The answer as the server built it with Beast: fields set in the same order.
std::string beast_bytes(const PlainHead& h, const std::string& body) {
  // 11 is Beast's number for HTTP/1.1. No reason phrase is set, so Beast derives it from the
  // status: 404 is written as "404 Not Found".
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(h.status), 11};
  res.set(bhttp::field::content_type, h.content_type);
  res.body() = body;
  // An empty allow or cors_origin means the field is absent, not sent with an empty value.
  if (!h.allow.empty()) res.set(bhttp::field::allow, h.allow);
  if (!h.cors_origin.empty()) {
    res.set(bhttp::field::access_control_allow_origin, h.cors_origin);
    res.set(bhttp::field::vary, "Origin");
  }
  // HTTP/1.1 keeps connections open by default, so true adds no field here and false adds
  // "Connection: close".
  res.keep_alive(h.keep_alive);
  // Takes Content-Length from the body, so the body must be set by now. As the last field set, it
  // comes last in the head; an empty body with status 200 still gets "Content-Length: 0".
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  return out.str();
}

TEST(PlainHead, SameBytesAsBeast) {
  const std::string json = R"({"status":"ok","version":"0.1.0","data_dir":"/d","active_model":null})";
  struct Case {
    PlainHead head;
    std::string body;
  } cases[] = {
      {{200, "application/json", "", "", true, 0}, json},
      {{200, "application/json", "", "", true, 0}, ""},
      {{200, "application/json", "", "http://localhost:5173", false, 0}, json},
      {{400, "application/json", "", "", false, 0}, R"({"detail":"Malformed HTTP request"})"},
      {{403, "application/json", "", "", true, 0}, R"({"detail":"Host not allowed"})"},
      {{404, "application/json", "", "app://hollowmere", true, 0}, R"({"detail":"Not Found"})"},
      {{405, "application/json", "GET, DELETE", "", true, 0}, R"({"detail":"Method Not Allowed"})"},
      {{405, "application/json", "PUT", "http://127.0.0.1:5173", false, 0}, R"({"detail":"Method Not Allowed"})"},
      {{409, "application/json", "", "", true, 0}, R"({"detail":"x"})"},
      {{413, "application/json", "", "", false, 0}, R"({"detail":"Request body too large"})"},
      {{422, "application/json", "", "", true, 0}, R"({"detail":[]})"},
      {{500, "application/json", "", "", true, 0}, R"({"detail":"Internal Server Error"})"},
      {{503, "application/json", "", "", true, 0}, R"({"detail":"busy"})"},
      {{200, "application/json", "", "", true, 0}, std::string(100000, 'x')},
  };
  for (auto& c : cases) {
    // The 0 in each table row is only a placeholder; the last case, for example, becomes 100000
    // here.
    c.head.content_length = c.body.size();
    // The text already in the buffer must survive, which shows that write_plain_head appends to
    // its output rather than replacing it.
    std::string ours = "left as it was|";
    write_plain_head(c.head, ours);
    ours += c.body;
    EXPECT_EQ(ours, "left as it was|" + beast_bytes(c.head, c.body)) << c.head.status;
  }
}

// Every status from 200 to 599, the service's own and those it never sends (whose
// reason Beast leaves as "<unknown-status>"), with and without the optional fields.
// 204 and 304 are outside the contract: Beast writes them without a length.
TEST(PlainHead, SameBytesAsBeastForEveryStatus) {
  for (unsigned status = 200; status < 600; ++status) {
    if (status == 204 || status == 304) continue;
    for (const bool full : {false, true}) {
      PlainHead head{status, "application/json", full ? "GET, POST" : "", full ? "app://hollowmere" : "", !full, 2};
      std::string ours;
      write_plain_head(head, ours);
      ours += "{}";
      EXPECT_EQ(ours, beast_bytes(head, "{}")) << status;
    }
  }
}

}  // namespace
}  // namespace hm::http
