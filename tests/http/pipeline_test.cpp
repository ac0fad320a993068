// What the pipeline decides for a request before any handler: the refusals, the
// cross-origin permission each answer carries, preflights, and the hand-off.
#include "http/pipeline.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "schemas/conversation.hpp"

namespace hm::http {
namespace {

namespace bhttp = boost::beast::http;

constexpr unsigned short kPort = 8765;
const std::string kShell = "http://localhost:5173";

// Calls decide() directly, without a server. A decision holds the cross-origin permission and one
// action, which is an Answer, a PreflightAnswer or a Handoff, and the table names the alternative
// expected for the request.
TEST(Pipeline, DecidesEachRequestBeforeItsHandler) {
  Router router;
  auto none = [](Request&) { return Reply{}; };
  router.add(verb::get, "/api/things/{id}", "Get", "t").blocking(none);
  router.add(verb::delete_, "/api/things/{id}", "Delete", "t").blocking(none);
  // Both routes here require q. The GET has no body, so a missing q is answered at once with 422.
  // The POST also declares a body, so the same problem travels in the hand-off's list instead of
  // being answered here.
  router.add(verb::get, "/api/search", "Search", "t").query("q").query("k", false).blocking(none);
  router.add(verb::post, "/api/find", "Find", "t").query("q").body<schema::UpdateConversationRequest>().blocking(none);
  const std::vector<std::string> origins{kShell};
  const Site site{router, origins, R"({"openapi":"3.1.0"})", kPort};

  enum Kind { answer, preflight, handoff };
  struct Case {
    std::string name, method, target;
    std::map<std::string, std::string> fields;
    Kind kind;
    unsigned status;         // answers and preflights
    std::string cors;        // the decision's permission
    std::string detail;      // an answer's body; a handoff's problems, as JSON
    std::string allow = "";  // an answer's Allow field; a preflight's allowed headers
  } cases[] = {
      {"foreign Host", "GET", "/api/things/a", {{"Host", "evil.example"}, {"Origin", kShell}}, answer, 403, "",
       R"({"detail":"Host not allowed"})"},
      {"Host with another port", "GET", "/api/things/a", {{"Host", "127.0.0.1:8766"}}, answer, 403, "",
       R"({"detail":"Host not allowed"})"},
      {"allowed origin", "GET", "/api/things/a", {{"Origin", kShell}}, handoff, 0, kShell, "[]"},
      {"other origin", "GET", "/api/things/a", {{"Origin", "http://evil.example"}}, handoff, 0, "", "[]"},
      {"allowed origin on a refusal", "GET", "/api/nothing", {{"Origin", kShell}}, answer, 404, kShell,
       R"({"detail":"Not Found"})"},
      {"preflight on any path", "OPTIONS", "/api/nothing",
       {{"Origin", kShell}, {"Access-Control-Request-Method", "PUT"}, {"Access-Control-Request-Headers", "content-type"}},
       preflight, 200, "", "", "content-type"},
      {"preflight from another origin", "OPTIONS", "/api/things/a",
       {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "DELETE"}}, preflight, 400, "", ""},
      {"OPTIONS without a requested method is routed", "OPTIONS", "/api/things/a", {{"Origin", kShell}}, answer, 405,
       kShell, R"({"detail":"Method Not Allowed"})", "GET, DELETE"},
      {"wrong method", "POST", "/api/things/a", {}, answer, 405, "", R"({"detail":"Method Not Allowed"})",
       "GET, DELETE"},
      {"unknown path", "GET", "/api/things", {}, answer, 404, "", R"({"detail":"Not Found"})"},
      {"OpenAPI document", "GET", "/openapi.json", {}, answer, 200, "", R"({"openapi":"3.1.0"})"},
      {"missing query parameter", "GET", "/api/search?k=3", {}, answer, 422, "",
       R"({"detail":[{"type":"missing","loc":["query","q"],"msg":"Field required","input":null}]})"},
      {"query that does not decode", "GET", "/api/search?q=%zz", {}, answer, 400, "",
       R"({"detail":"Malformed request target"})"},
      {"query problems wait for the body's", "POST", "/api/find", {}, handoff, 0, "",
       R"([{"type":"missing","loc":["query","q"],"msg":"Field required","input":null}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message message{bhttp::string_to_verb(c.method), c.target, 11};
    // The default goes in before the case's own fields, because set() replaces a field of the same
    // name. A case that names Host thus overrides this one and the head still holds a single Host.
    message.set(bhttp::field::host, "127.0.0.1:" + std::to_string(kPort));
    for (const auto& [name, value] : c.fields) message.set(name, value);
    auto decision = decide(site, std::move(message));
    // Checked for all three kinds. Preflight cases expect an empty string even when granted, since
    // their permission sits in the headers of the prepared response.
    EXPECT_EQ(decision.cors_origin, c.cors);
    switch (c.kind) {
      case answer: {
        // get_if yields null when the decision took another alternative. The ASSERT then leaves
        // the whole test, which keeps the lines after it from reading through null.
        auto* a = std::get_if<Answer>(&decision.action);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->reply.status, c.status);
        EXPECT_EQ(a->reply.body, c.detail);
        EXPECT_EQ(a->allow, c.allow);
        break;
      }
      case preflight: {
        auto* p = std::get_if<PreflightAnswer>(&decision.action);
        ASSERT_TRUE(p);
        const auto& res = p->response;
        EXPECT_EQ(res.result_int(), c.status);
        // Expected on granted and refused preflights alike: the answer depends on Origin, so a
        // cache must not reuse it for another one.
        EXPECT_EQ(res[bhttp::field::vary], "Origin");
        const bool allowed = c.status == 200;
        // Reading an absent field gives an empty string, so the refused preflight is expected to
        // carry no permission.
        EXPECT_EQ(res[bhttp::field::access_control_allow_origin], allowed ? kShell : "");
        EXPECT_EQ(res.count(bhttp::field::access_control_allow_methods), allowed ? 1u : 0u);
        EXPECT_EQ(res[bhttp::field::access_control_allow_headers], c.allow);
        break;
      }
      case handoff: {
        auto* h = std::get_if<Handoff>(&decision.action);
        ASSERT_TRUE(h);
        ASSERT_TRUE(h->route);
        // GET and DELETE share the pattern /api/things/{id}, so a matching path alone does not
        // prove that the right route was picked.
        EXPECT_EQ(h->route->method, h->request->method);
        // The case holds only the list. Wrapped here, "[]" becomes {"detail":[]}, which stands for
        // a request without problems.
        EXPECT_EQ(schema::problems_body(h->problems), R"({"detail":)" + c.detail + "}");
        break;
      }
    }
  }
}

// The hand-off carries what the handler reads: decoded path and query, lower-case
// header names, the body as sent.
TEST(Pipeline, HandsTheRequestAsItsHandlerReadsIt) {
  Router router;
  router.add(verb::post, "/api/things/{id}", "Post", "t").query("q").blocking([](Request&) { return Reply{}; });
  const std::vector<std::string> origins;
  // The encoded slash must not split the path: a%2Fb.c stays one segment, matches {id} and is
  // decoded only as the parameter, while path keeps the text as sent. Of the two q values the
  // first wins, with its plus sign read as a space.
  Message message{verb::post, "/api/things/a%2Fb.c?q=caf%C3%A9+au&q=second", 11};
  message.set(bhttp::field::host, "localhost");
  message.set("X-Custom", "v");
  message.body() = "payload";
  auto decision = decide({router, origins, "", kPort}, std::move(message));
  auto* h = std::get_if<Handoff>(&decision.action);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->request->path, "/api/things/a%2Fb.c");
  EXPECT_EQ(h->request->param("id"), "a/b.c");
  EXPECT_EQ(h->request->query.at("q"), "café au");
  EXPECT_EQ(h->request->headers.at("x-custom"), "v");
  EXPECT_EQ(h->request->body, "payload");
  // The name is made of method and path only; the query string is left out.
  EXPECT_EQ(exchange_name(*h->request), "POST /api/things/a%2Fb.c");
}

}  // namespace
}  // namespace hm::http
