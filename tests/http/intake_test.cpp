// The loopback Host check, and the body check that hands the handler its record.
#include "http/intake.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "schemas/conversation.hpp"
#include "schemas/settings.hpp"

namespace hm::http {
namespace {

// The field is read from a head as the server reads it: a head without Host (HTTP/1.0
// may omit it) passes, a Host that is present must name the loopback.
TEST(LoopbackHost, NamesAndPorts) {
  struct Case {
    std::optional<std::string_view> host;  // nothing: no Host field at all
    bool passes;
  } cases[] = {
      {std::nullopt, true},
      {"", false},
      {" ", false},
      {"127.0.0.1", true},
      {"localhost", true},
      {"LocalHost:8765", true},
      {"[::1]", true},
      {"[::1]:8765", true},
      {":8765", false},
      {"127.0.0.1:8766", false},
      {"127.0.0.1:08765", false},
      {"127.0.0.1:", false},
      {"[::1]8765", false},
      {"[::1", false},
      {"localhost.evil.example", false},
      {"evil.example:8765", false},
      {"127.0.0.2", false},
      {"[::2]:8765", false},
  };
  for (const auto& c : cases) {
    boost::beast::http::request_header<> head;
    head.version(11);
    if (c.host) head.set(boost::beast::http::field::host, *c.host);
    EXPECT_EQ(loopback_host(head[boost::beast::http::field::host], 8765), c.passes)
        << (c.host ? "\"" + std::string(*c.host) + "\"" : "no Host");
  }
}

// The record the handler reads is the one the check made: the parsed body and its
// text are gone by then, and reading the body as another record is a fault.
TEST(CheckBody, HandsTheValidatedRecordToTheHandler) {
  Router router;
  router.add(verb::put, "/api/settings", "Save", "t").body<schema::Settings>().blocking([](Request&) { return Reply{}; });
  const Route& route = *router.routes().front();
  struct Case {
    std::string body;
    unsigned refused;  // 0: passes
  } cases[] = {
      {R"({"temperature": 0.25, "top_k_passages": 7, "system_prompt": "Be brief."})", 0},
      {R"({})", 0},
      {R"({"top_k_passages": "seven"})", 422},
      {R"({"temperature": 3})", 422},
      {R"({"temperature": 0.25)", 422},
      {"", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Request request;
    request.headers["content-type"] = "application/json; charset=utf-8";
    request.body = c.body;
    schema::Problems problems;
    const auto refusal = check_body(route, request, problems);
    if (c.refused) {
      ASSERT_TRUE(refusal);
      EXPECT_EQ(refusal->status, c.refused);
      EXPECT_FALSE(request.record.has_value());
      EXPECT_THROW(request.body_as<schema::Settings>(), std::logic_error);
      continue;
    }
    ASSERT_FALSE(refusal) << refusal->body;
    EXPECT_TRUE(request.body.empty());
    schema::Problems p;
    const auto expected = schema::parse<schema::Settings>(boost::json::parse(c.body), p);
    ASSERT_TRUE(expected);
    const auto& got = request.body_as<schema::Settings>();
    EXPECT_EQ(schema::to_json(got), schema::to_json(*expected));
    EXPECT_EQ(&got, &request.body_as<schema::Settings>());  // read in place, never parsed again
    EXPECT_THROW(request.body_as<schema::UpdateConversationRequest>(), std::logic_error);
  }
}

}  // namespace
}  // namespace hm::http
