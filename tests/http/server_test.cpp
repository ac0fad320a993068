// The HTTP frame in-process: routing, validation, cross-origin handling, failures
// and both kinds of event stream, on a real socket.
#include "http/server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/mutex.hpp"
#include "main.hpp"
#include "schemas/conversation.hpp"
#include "schemas/settings.hpp"
#include "support/backend_process.hpp"

namespace hm::http {
namespace {

using test::EventStream;
using test::http_request;

// Counts events up to a limit; records whether it was released early.
struct Counter : EventSource {
  // The counter is borrowed, not owned. A source may be destroyed on another thread once the
  // request is over, so callers pass the suite's static atomic, which outlives it.
  Counter(int limit, std::atomic<int>* released) : limit(limit), released(released) {}
  // Destruction is the signal the tests watch for: it comes when the last shared_ptr to the source
  // goes, so a holder that forgot to let go would keep the count from rising.
  ~Counter() override { released->fetch_add(1); }
  std::optional<boost::json::object> next() override {
    // At the limit n no longer moves, so further calls give the same end again. A limit of 0 makes
    // a stream with no events.
    if (n == limit) return std::nullopt;
    ++n;
    // Events 1 to 3 come at once, later ones 20 ms apart. With a limit of 100000 the source would
    // run for over half an hour, so it cannot have ended by itself when a test's client leaves.
    if (n > 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The text holds a non-ASCII letter, a newline and quotes, since a newline sent unescaped
    // would break the line-based framing of an event stream.
    return boost::json::object{{"type", "token"}, {"n", n}, {"text", "é\n\"x\""}};
  }
  int n = 0;
  int limit;
  std::atomic<int>* released;
};

// The events of `source` put into their channel by a thread of its own, as a
// generation puts its tokens; the channel pulls `source` only once that thread is
// done.
std::shared_ptr<EventChannel> filled(std::shared_ptr<EventSource> source) {
  // The source is passed on without being moved, because the filling thread below still needs it.
  auto channel = std::make_shared<EventChannel>(source);
  // fill() runs in the capture list, thus on the calling thread before the channel is returned.
  // Called inside the new thread, it could come after a reader already had the channel. The thread
  // is detached, so its captures must own what it uses.
  std::thread([filler = channel->fill(), source = std::move(source)]() mutable {
    while (auto event = source->next()) {
      // A refused event ends the thread without done(). Leaving the lambda destroys its captures,
      // which drops this thread's hold on the source; the release counts in the tests depend on
      // that.
      if (!filler.put(std::move(*event))) return;
    }
    // Reached once the source has run out, never after a refused put.
    filler.done();
  }).detach();
  return channel;
}

// Integer members of every kind the records use: plain, 64-bit, ranged, listed.
struct Sizes {
  // No range is declared, so the limits of int itself apply: 2147483647 passes and 2147483648 is
  // refused.
  int plain = 0;
  int64_t big = 0;
  // The default lies on the lower end of the range declared in fields(), so a body without this
  // member still yields a value within it.
  int ranged = 16;
  // Elements are checked one by one against int: [1, 4294967297] is refused for its second
  // element, and the problem is reported under "list".
  std::vector<int> list;
  static constexpr std::string_view kName = "Sizes";
  // The tuple is built on the first call and shared by later ones. It ties each JSON name to its
  // member, and the range on "ranged" replaces the wider limits of int.
  static const auto& fields() {
    static const auto f = std::make_tuple(schema::field("plain", &Sizes::plain), schema::field("big", &Sizes::big),
                                          schema::field("ranged", &Sizes::ranged).range(16, 8192),
                                          schema::field("list", &Sizes::list));
    return f;
  }
};

// A source asked at intervals instead of being pulled. Each request for the ticks route makes a
// new one, so its numbers start at 1 whatever ran before.
struct Ticker : TickSource {
  Tick tick() override {
    ++n;
    // The second value marks the last event. The third tick carries n = 3 together with the mark,
    // so that event is still sent and the stream ends after it.
    return {boost::json::object{{"model_id", "m"}, {"n", n}}, n == 3};
  }
  // Short enough that the three events take a few hundredths of a second.
  std::chrono::milliseconds interval() const override { return std::chrono::milliseconds(10); }
  int n = 0;
};

// Answers that wait until the test opens the gate; counts those given up.
struct Gate {
  port::Mutex mu;
  // Filled by wait() from the server's side and emptied by open() on the test's thread, hence the
  // mutex.
  std::vector<std::function<void()>> waiting GUARDED_BY(mu);
  // Atomic because destructors raise it without taking the mutex while the test polls it.
  std::atomic<int> dropped{0};
  size_t count() {
    port::MutexLock g(mu);
    return waiting.size();
  }
  void open() {
    // Callbacks are swapped out under the lock and called after it is released. With the mutex
    // held, a callback that led back into wait() would try to lock it a second time. The swap also
    // leaves the list empty, so no callback runs twice.
    std::vector<std::function<void()>> ready;
    {
      port::MutexLock g(mu);
      ready.swap(waiting);
    }
    for (auto& r : ready) r();
  }
};

// Both pointers are borrowed from static members of the suite, because the answer may outlive the
// request handler and the test's client.
struct GatedAnswer : Deferred {
  GatedAnswer(Gate* gate, bool stream, std::atomic<int>* released) : gate(gate), stream(stream), released(released) {}
  // Runs for answers that were given as well as for those given up, so a test has to compare with
  // an earlier reading, not with zero.
  ~GatedAnswer() override { gate->dropped.fetch_add(1); }
  // Stores the callback and returns at once, so no thread is held while the gate is shut. The
  // callback stays in the gate's list even if this answer is destroyed first.
  void wait(std::function<void()> ready) override {
    port::MutexLock g(gate->mu);
    gate->waiting.push_back(std::move(ready));
  }
  // The stream case sends two Counter events through a channel filled by its own thread. The other
  // case gives plain JSON, which cannot be sent as a body any more once the stream's head has gone
  // out.
  Reply answer() override {
    if (!stream) return Reply::json(boost::json::object{{"plain", true}});
    return Reply::stream(filled(std::make_shared<Counter>(2, released)));
  }
  Gate* gate;
  bool stream;
  std::atomic<int>* released;
};

class ServerTest : public ::testing::Test {
 protected:
  // One server serves the whole suite, which is why the members are static. Routes are registered
  // before the server is built and its thread started, and tests share released_ and gate_.
  static void SetUpTestSuite() {
    router_ = new Router;
    auto& r = *router_;
    r.add(verb::get, "/api/things/{thing_id}", "Get a thing", "things").blocking([](Request& req) {
      // An HttpError reaches the client with its own status and text. Another exception becomes a
      // general 500, so "kaboom" must not show up in the response.
      if (req.param("thing_id") == "missing") throw HttpError(404, "Thing not found");
      if (req.param("thing_id") == "boom") throw std::runtime_error("kaboom");
      // The parameter arrives already decoded: a%2Fb.c matches as a single path segment and is
      // echoed as a/b.c.
      return Reply::json(boost::json::object{{"id", req.param("thing_id")}});
    });
    r.add(verb::post, "/api/things", "Create a thing", "things")
        .body<schema::UpdateConversationRequest>()
        .blocking([](Request& req) {
          return Reply::json(boost::json::object{{"title", req.body_as<schema::UpdateConversationRequest>().title}});
        });
    // The parsed record is written back as the response, so a test can see which values were
    // accepted.
    r.add(verb::put, "/api/settings", "Save settings", "things").body<schema::Settings>().blocking([](Request& req) {
      return Reply::of(req.body_as<schema::Settings>());
    });
    r.add(verb::post, "/api/sizes", "Sizes", "things").body<Sizes>().blocking([](Request& req) {
      return Reply::of(req.body_as<Sizes>());
    });
    // Declaring the query parameter makes a request without it end in a 422 before the handler, so
    // at("q") finds its key.
    r.add(verb::get, "/api/search", "Search", "things").query("q").blocking([](Request& req) {
      return Reply::json(boost::json::object{{"q", req.query.at("q")}});
    });
    r.add(verb::get, "/api/count/{limit}", "Count", "things").streams().blocking([](Request& req) {
      // Static members need no capture, and a new Counter per request keeps the numbering of
      // streams apart.
      return Reply::stream(std::make_shared<Counter>(std::stoi(req.param("limit")), &released_));
    });
    // Sends the same events as /api/count/, but a separate thread pushes them into the channel, so
    // one test can hold both ways to the same result.
    r.add(verb::get, "/api/count-filled/{limit}", "Count filled", "things").streams().blocking([](Request& req) {
      return Reply::stream(filled(std::make_shared<Counter>(std::stoi(req.param("limit")), &released_)));
    });
    r.add(verb::get, "/api/gated/{rest}", "Gated stream", "things").streams().blocking([](Request& req) {
      auto reply = Reply::after(std::make_shared<GatedAnswer>(&gate_, req.param("rest") == "stream", &released_));
      // The opening event is put on the reply itself, apart from the deferred answer, so it can be
      // sent while the gate is still shut.
      reply.opening.push_back(boost::json::object{{"type", "start"}});
      return reply;
    });
    // A handler on the loop returns nothing and hands its reply to the callback, here before it
    // returns.
    r.add(verb::get, "/api/ticks", "Ticks", "things").streams().on_loop([](Request&, Respond respond) {
      respond(Reply::stream(std::make_shared<Ticker>()));
    });
    r.add(verb::get, "/api/here/{what}", "Answered on the loop", "things").immediate([](Request& req) {
      if (req.param("what") == "missing") throw HttpError(404, "Nothing here");
      if (req.param("what") == "boom") throw std::runtime_error("kaboom");
      // True only if the handler runs on the thread that is inside serve(), which shows that no
      // worker was used.
      return Reply::json(boost::json::object{{"on_loop", std::this_thread::get_id() == loop_id_}});
    });
    r.add(verb::get, "/api/later", "Answer from another thread", "things").on_loop([](Request&, Respond respond) {
      // The callback is copied into the thread because the handler returns about 20 ms before the
      // answer is made. The response must then find its way back from a thread that is neither the
      // loop nor a worker.
      std::thread([respond] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        respond(Reply::json(boost::json::object{{"late", true}}));
      }).detach();
    });

    ServerOptions options;
    options.workers = 4;
    // Small enough for a test to exceed cheaply: BodyValidation sends 4096 bytes against these
    // 1024.
    options.body_limit = 1024;
    options.allowed_origins = {"http://localhost:5173"};
    options.title = "T";
    options.version = "1";
    server_ = new Server(*router_, options);
    // Port 0 lets the kernel pick a free port, so runs side by side do not collide. The port
    // chosen comes back in the result.
    auto sock = hm::detail::bind_loopback_socket(0);
    port_ = sock.port;
    thread_ = std::thread([fd = sock.fd] { server_->serve(fd); });
    // Must be set before the first request below, since handlers compare their own thread with it.
    loop_id_ = thread_.get_id();
    // The socket is bound already but listens only once serve() has begun.
    for (int i = 0; i < 500; ++i) {
      try {
        // Any response at all ends the wait, as only an exception means that nobody listens yet.
        // With 500 tries and 5 ms between them, the sleeps add up to at most 2.5 s.
        http_request(port_, "GET", "/openapi.json");
        break;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  static void TearDownTestSuite() {
    // Stopping comes first: the thread is inside serve(), and joining it while it still runs would
    // block for good.
    server_->stop();
    thread_.join();
  }

  static inline Router* router_;
  static inline Server* server_;
  static inline std::thread thread_;
  static inline std::thread::id loop_id_;
  static inline int port_ = 0;
  static inline std::atomic<int> released_{0};
  static inline Gate gate_;
};

TEST_F(ServerTest, RoutesAndRefusals) {
  auto ok = http_request(port_, "GET", "/api/things/a%2Fb.c");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"id":"a/b.c"})");
  EXPECT_EQ(ok.header("content-type"), "application/json");

  struct Case {
    // The last member is compared with the entire response body, so for successful requests it
    // holds the answer and not an error.
    std::string method, target, body;
    int status;
    std::string detail;
  } cases[] = {
      {"GET", "/api/things/missing", "", 404, R"({"detail":"Thing not found"})"},
      {"GET", "/api/nothing", "", 404, R"({"detail":"Not Found"})"},
      {"DELETE", "/api/things/a", "", 405, R"({"detail":"Method Not Allowed"})"},
      {"GET", "/api/things/boom", "", 500, R"({"detail":"Internal Server Error"})"},
      {"GET", "/api/search?q=caf%C3%A9+au", "", 200, R"({"q":"café au"})"},
      // A route answered on the event loop itself, refusals and failures included.
      {"GET", "/api/here/x", "", 200, R"({"on_loop":true})"},
      {"GET", "/api/here/missing", "", 404, R"({"detail":"Nothing here"})"},
      {"GET", "/api/here/boom", "", 500, R"({"detail":"Internal Server Error"})"},
      {"POST", "/api/here/x", "", 405, R"({"detail":"Method Not Allowed"})"},
  };
  for (const auto& c : cases) {
    auto res = http_request(port_, c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.detail) << c.target;
  }
  // The reply comes from a thread started by the handler, after the handler itself has returned.
  EXPECT_EQ(http_request(port_, "GET", "/api/later").body, R"({"late":true})");
}

TEST_F(ServerTest, BodyValidation) {
  // Picks the location of the first problem and turns it back into text, so that paths of
  // different length can be compared as strings.
  auto loc_of = [](const test::HttpResponse& r) {
    return boost::json::serialize(r.json().at("detail").at(0).at("loc"));
  };
  // The cases separate two kinds of failure. A body that cannot be read as an object is located at
  // "body" alone; a readable object with a missing, null or wrongly typed title is located at that
  // member. The text/plain case has a valid body, so its header alone is the cause.
  struct Case {
    std::string body;
    std::map<std::string, std::string> headers;
    std::string loc;
  } cases[] = {
      {"", {}, R"(["body"])"},
      {"{}", {}, R"(["body","title"])"},
      {R"({"title": null})", {}, R"(["body","title"])"},
      {R"({"title": 5})", {}, R"(["body","title"])"},
      {"[1]", {}, R"(["body"])"},
      {"{not json", {}, R"(["body"])"},
      {"{\"title\": \"\xff\"}", {}, R"(["body"])"},
      {R"({"title": "x"})", {{"Content-Type", "text/plain"}}, R"(["body"])"},
  };
  for (const auto& c : cases) {
    auto res = http_request(port_, "POST", "/api/things", c.body, c.headers);
    EXPECT_EQ(res.status, 422) << c.body;
    EXPECT_EQ(loc_of(res), c.loc) << c.body;
  }
  // A missing query parameter is reported in the same form as a body problem, but located under
  // "query".
  auto q = http_request(port_, "GET", "/api/search");
  EXPECT_EQ(q.status, 422);
  EXPECT_EQ(loc_of(q), R"(["query","q"])");

  // A charset parameter after the media type is accepted, and the unknown member "extra" is
  // dropped rather than refused: it is absent from the echoed record.
  auto ok = http_request(port_, "POST", "/api/things", R"({"title": "t", "extra": [1]})",
                         {{"Content-Type", "application/json; charset=utf-8"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"title":"t"})");

  // Spaces alone are no valid JSON either, so getting 413 instead of 422 shows that the size
  // decides before the content is looked at.
  auto big = http_request(port_, "POST", "/api/things", std::string(4096, ' '));
  EXPECT_EQ(big.status, 413);
}

// A value outside a member's type or range must never wrap into it.
TEST_F(ServerTest, IntegersOutsideTheirTypeOrRangeAreRefused) {
  // Many of these values would look valid after being cut to 32 bits. 4294967312 is 2^32 + 16 and
  // would become 16, the lowest max_tokens allowed; 4294967299 would become 3, and -4294967280
  // would become 16. 18446744073709551615 is 2^64 - 1, which read as a signed number is -1, and
  // 1e300 fits no integer type here.
  struct Case {
    std::string target, body, loc, msg;
  } refused[] = {
      {"/api/settings", R"({"max_tokens": 4294967312})", "max_tokens", "Input should be less than or equal to 8192"},
      {"/api/settings", R"({"context_length": 4294971392})", "context_length",
       "Input should be less than or equal to 32768"},
      {"/api/settings", R"({"top_k_passages": 4294967299})", "top_k_passages",
       "Input should be less than or equal to 20"},
      {"/api/settings", R"({"max_tokens": -4294967280})", "max_tokens", "Input should be greater than or equal to 16"},
      {"/api/settings", R"({"max_tokens": 18446744073709551615})", "max_tokens",
       "Input should be less than or equal to 8192"},
      {"/api/settings", R"({"max_tokens": 1e300})", "max_tokens", "Input should be less than or equal to 8192"},
      {"/api/sizes", R"({"plain": 2147483648})", "plain", "Input should be less than or equal to 2147483647"},
      {"/api/sizes", R"({"plain": -2147483649})", "plain", "Input should be greater than or equal to -2147483648"},
      {"/api/sizes", R"({"big": 9223372036854775808})", "big",
       "Input should be less than or equal to 9223372036854775807"},
      {"/api/sizes", R"({"big": -1e19})", "big", "Input should be greater than or equal to -9223372036854775808"},
      {"/api/sizes", R"({"ranged": 4294967312})", "ranged", "Input should be less than or equal to 8192"},
      {"/api/sizes", R"({"list": [1, 4294967297]})", "list", "Input should be less than or equal to 2147483647"},
  };
  for (const auto& c : refused) {
    auto res = http_request(port_, c.target == "/api/settings" ? "PUT" : "POST", c.target, c.body);
    // Asserted, not merely expected, because the lines below index into the problem list that a
    // 422 carries.
    ASSERT_EQ(res.status, 422) << c.body << " -> " << res.body;
    auto problem = res.json().at("detail").at(0);
    // Element 0 of the location is "body" and element 1 the member's name. For the list case it is
    // still the name of the list.
    EXPECT_EQ(problem.at("loc").at(1).as_string(), c.loc) << c.body;
    EXPECT_EQ(problem.at("msg").as_string(), c.msg) << c.body;
  }
  // The ends of each type and range are accepted as they are.
  auto ok = http_request(port_, "POST", "/api/sizes",
                         R"({"plain": -2147483648, "big": 9223372036854775807, "ranged": 8192.0, "list": [2147483647]})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"plain":-2147483648,"big":9223372036854775807,"ranged":8192,"list":[2147483647]})");
  // 16 is the lower end for max_tokens and 20 the upper end for top_k_passages, so both ends count
  // as inside the range.
  auto settings = http_request(port_, "PUT", "/api/settings", R"({"max_tokens": 16, "top_k_passages": 20})");
  EXPECT_EQ(settings.status, 200);
  EXPECT_EQ(settings.json().at("max_tokens"), 16);
  EXPECT_EQ(settings.json().at("top_k_passages"), 20);
}

TEST_F(ServerTest, MalformedRequestsAndForeignHosts) {
  // Sent as raw bytes, since a client that builds proper requests could not produce this line.
  auto garbage = test::raw_exchange(port_, "NOT HTTP AT ALL\r\n\r\n", std::chrono::seconds(5));
  EXPECT_NE(garbage.find("400"), std::string::npos) << garbage;
  // This request and the next come over the same loopback address, so the Host field is all that
  // tells them apart. The name localhost with the server's port must pass.
  EXPECT_EQ(http_request(port_, "GET", "/api/things/a", "", {{"Host", "evil.example"}}).status, 403);
  EXPECT_EQ(http_request(port_, "GET", "/api/things/a", "", {{"Host", "localhost:" + std::to_string(port_)}}).status,
            200);
  // The service keeps serving after all of the above.
  EXPECT_EQ(http_request(port_, "GET", "/api/things/a").status, 200);
}

// Heads whose meaning depends on which of two readings a server takes are refused.
TEST_F(ServerTest, AmbiguousHeadsAreRefused) {
  // Without a line break find() gives npos and substr() returns the whole text, so a failed
  // comparison shows whatever did arrive.
  auto status_of = [](const std::string& raw) { return raw.substr(0, raw.find("\r\n")); };
  const std::string body = "{\"title\": \"t\"}";
  // One chunk and the terminating empty one. The size is hexadecimal: the body has 14 bytes, hence
  // "e".
  const std::string chunked = "e\r\n" + body + "\r\n0\r\n\r\n";
  // The refused chunked requests carry a body that is valid by itself, so the refusal must come
  // from the head. The accepted one spells "Chunked" with a capital, as the names of codings
  // ignore case, and asks for the connection to be closed after the answer.
  struct Case {
    std::string name, request, status;
  } cases[] = {
      {"two Host fields, loopback first",
       "GET /api/things/a HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no Host in HTTP/1.1", "GET /api/things/a HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"gzip before chunked",
       "POST /api/things HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked,
       "HTTP/1.1 400 Bad Request"},
      {"chunked named twice",
       "POST /api/things HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       "HTTP/1.1 400 Bad Request"},
      {"chunked and a length",
       "POST /api/things HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\nContent-Length: 20\r\n\r\n" + chunked,
       "HTTP/1.1 400 Bad Request"},
      // What stays served: plain chunked bodies, and HTTP/1.0 without Host.
      {"chunked",
       "POST /api/things HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n" + chunked,
       "HTTP/1.1 200 OK"},
      {"HTTP/1.0 without Host", "GET /api/things/a HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(test::raw_exchange(port_, c.request, std::chrono::seconds(5))), c.status) << c.name;
  }
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::string one = "GET /api/things/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string last = "GET /api/things/y HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // Both requests go out together, so the second may already be in the server's buffer while the
  // first is handled and must not be lost. Its "Connection: close" ends the connection after the
  // second answer.
  auto raw = test::raw_exchange(port_, one + last, std::chrono::seconds(5));
  EXPECT_NE(raw.find(R"({"id":"x"})"), std::string::npos);
  EXPECT_NE(raw.find(R"({"id":"y"})"), std::string::npos);
}

TEST_F(ServerTest, CrossOrigin) {
  std::map<std::string, std::string> pre{{"Origin", "http://localhost:5173"},
                                         {"Access-Control-Request-Method", "DELETE"},
                                         {"Access-Control-Request-Headers", "content-type,x-custom"}};
  // No route matches this path, yet the preflight succeeds: it is answered for the origin and not
  // for a particular route. The requested header names come back unchanged.
  auto ok = http_request(port_, "OPTIONS", "/api/anything/at/all", "", pre);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_NE(ok.header("access-control-allow-methods").find("DELETE"), std::string::npos);
  EXPECT_EQ(ok.header("access-control-allow-headers"), "content-type,x-custom");

  // The same preflight with only the origin changed. The absent permission header reads as an
  // empty string here.
  pre["Origin"] = "http://evil.example";
  auto refused = http_request(port_, "OPTIONS", "/api/things/a", "", pre);
  EXPECT_EQ(refused.header("access-control-allow-origin"), "");
  EXPECT_NE(refused.status, 200);

  // Errors and streams carry the permission too.
  auto err = http_request(port_, "GET", "/api/things/missing", "", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(err.header("access-control-allow-origin"), "http://localhost:5173");
  EventStream s(port_, "GET", "/api/ticks", "", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(s.headers().at("access-control-allow-origin"), "http://localhost:5173");
  // A plain GET from another origin is still answered. What it lacks is the permission header,
  // without which a browser keeps the response from the page's script.
  auto foreign = http_request(port_, "GET", "/api/things/a", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_EQ(foreign.header("access-control-allow-origin"), "");
}

// Producers pulled on workers, and producers that fill their channel from a thread
// of their own.
const char* const kCounters[] = {"/api/count/", "/api/count-filled/"};

TEST_F(ServerTest, PullStreamFramesEveryEventAndEnds) {
  for (const std::string counter : kCounters) {
    SCOPED_TRACE(counter);
    // Six events go past the third, after which Counter starts to pause, so both immediate and
    // delayed events are covered.
    EventStream s(port_, "GET", counter + "6");
    EXPECT_EQ(s.status(), 200);
    EXPECT_EQ(s.headers().at("content-type"), "text/event-stream");
    // The length is not known when the head is sent, so none may be announced.
    EXPECT_EQ(s.headers().count("content-length"), 0u);
    // Compared byte for byte: a space after each colon and comma, the letter é escaped to ASCII,
    // the newline and quotes escaped, and a blank line to end the event.
    EXPECT_EQ(*s.next_raw(), "data: {\"type\": \"token\", \"n\": 1, \"text\": \"\\u00e9\\n\\\"x\\\"\"}\n\n");
    for (int n = 2; n <= 6; ++n) EXPECT_EQ(s.next()->at("n").as_int64(), n);
    EXPECT_FALSE(s.next());
  }
}

TEST_F(ServerTest, ClientGoneStopsPullingAndReleasesTheProducer) {
  for (const std::string counter : kCounters) {
    SCOPED_TRACE(counter);
    // The counter is shared by the tests of the suite, so only its change from here on says
    // anything.
    int before = released_.load();
    {
      // The inner scope matters: the client goes away when this object is destroyed at the closing
      // brace, with nearly the whole stream unsent.
      EventStream s(port_, "GET", counter + "100000");
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.next());
    }
    // The release happens on another thread some time after the client has gone, so the test polls
    // for it and gives up after 10 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (released_.load() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Exactly one more: the producer was released, and no second one was made for the same
    // request.
    EXPECT_EQ(released_.load(), before + 1);
  }
}

// An answer that waits its turn may open its stream first: the head and the
// opening events go out before the wait, and the answer made once the turn has
// come goes on with the same stream; an answer that is no stream ends it there.
TEST_F(ServerTest, DeferredStreamSendsItsOpeningBeforeItWaits) {
  // Having received the opening does not prove that wait() was called yet. Opening the gate too
  // early would find an empty list, and a callback added afterwards would stay there uncalled.
  // Gives up after about 20000 polls of 1 ms.
  const auto wait_for_waiters = [](size_t n) {
    for (int polls = 0; gate_.count() < n; ++polls) {
      if (polls > 20000) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  // The second member lists the frames expected between the opening of the gate and the end of the
  // stream; for "plain" there are none.
  struct Case {
    std::string rest;
    std::vector<std::string> after_opening;
  } cases[] = {
      {"stream", {R"(data: {"type": "token", "n": 1, "text": "\u00e9\n\"x\""})" "\n\n",
                  R"(data: {"type": "token", "n": 2, "text": "\u00e9\n\"x\""})" "\n\n"}},
      {"plain", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    EventStream s(port_, "GET", "/api/gated/" + c.rest);
    ASSERT_EQ(s.status(), 200);
    EXPECT_EQ(s.headers().at("content-type"), "text/event-stream");
    EXPECT_EQ(s.next_raw().value_or(""), "data: {\"type\": \"start\"}\n\n");  // the gate is still shut
    ASSERT_TRUE(wait_for_waiters(1)) << "the answer never began to wait";
    gate_.open();
    for (const auto& event : c.after_opening) EXPECT_EQ(s.next_raw().value_or(""), event);
    // For "plain" this shows that the JSON answer is not written into the stream that has already
    // begun.
    EXPECT_EQ(s.next_raw(), std::nullopt);
  }
  // A client that leaves while its answer waits gives it up.
  const int dropped = gate_.dropped.load();
  {
    // The gate stays shut for this client, so its answer can be destroyed only by being given up,
    // not by being delivered.
    EventStream s(port_, "GET", "/api/gated/stream");
    ASSERT_EQ(s.next().value_or(boost::json::object{}).at("type"), "start");
    ASSERT_TRUE(wait_for_waiters(1));
    s.close();
  }
  for (int polls = 0; gate_.dropped.load() == dropped; ++polls) {
    ASSERT_LT(polls, 20000) << "the waiting answer was kept after its client left";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The callback is still in the gate's list although its answer is gone, so calling it must do no
  // harm. This also empties the list, and the request that follows shows that the server survived.
  gate_.open();  // the turn of an answer given up goes nowhere
  EXPECT_EQ(http_request(port_, "GET", "/api/things/x").status, 200);
}

TEST_F(ServerTest, TickStreamEndsAfterItsLastEvent) {
  EventStream s(port_, "GET", "/api/ticks");
  EXPECT_EQ(*s.next_raw(), "data: {\"model_id\": \"m\", \"n\": 1}\n\n");
  EXPECT_EQ(s.next()->at("n").as_int64(), 2);
  EXPECT_EQ(s.next()->at("n").as_int64(), 3);
  EXPECT_FALSE(s.next());
}

TEST_F(ServerTest, OpenApiDescribesRoutes) {
  auto doc = http_request(port_, "GET", "/openapi.json").json();
  EXPECT_EQ(doc.at("info").at("title"), "T");
  auto& post = doc.at("paths").at("/api/things").at("post");
  EXPECT_EQ(post.at("summary"), "Create a thing");
  EXPECT_EQ(post.at("tags").at(0), "things");
  // The body type declared on the route appears under its own name, with title listed as required.
  EXPECT_EQ(doc.at("components").at("schemas").at("UpdateConversationRequest").at("required").at(0), "title");
}

// ---- limits on connections -----------------------------------------------------

// A socket connected to the server (or only created, to be connected later).
int new_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
bool connect_socket(int fd, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // For a stream socket this succeeds as soon as the kernel has completed the handshake, before
  // the server accepts the connection. The test that runs out of descriptors relies on that.
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}
int open_connection(int port) {
  int fd = new_socket();
  if (!connect_socket(fd, port)) throw std::runtime_error("connect failed");
  return fd;
}
// The server may have closed the connection already; without MSG_NOSIGNAL, writing to it could
// raise SIGPIPE and end the test process. An empty text sends nothing, which is how the silent
// case stays silent.
void send_text(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Whether the server closes the connection within `limit` (whatever it sends first
// is read and dropped).
bool closed_within(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The wait is at least 1 ms: the deadline may pass after the loop's check, and a negative
    // time-out would make poll() wait without end. A time-out or an interruption goes back to the
    // loop condition.
    if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) continue;
    // 0 is an orderly close and a negative result a reset; both count as closed.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// One exchange on an open connection; the answer's status line.
std::string exchange(int fd, const std::string& request) {
  send_text(fd, request);
  std::string raw;
  char buf[4096];
  // Reads on until the blank line that ends the head, waiting up to 10 s for each piece. If the
  // connection ends or stays silent, the text so far is used, so no answer at all gives an empty
  // string.
  while (raw.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  return raw.substr(0, raw.find("\r\n"));
}

// Names no Connection field, so under HTTP/1.1 the connection stays open after the answer.
const std::string kPing = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Events of a quarter megabyte, as many as asked: enough to fill any socket buffer.
struct Flood : EventSource {
  Flood(std::atomic<int>* released, std::atomic<bool>* off_loop, std::thread::id loop)
      : released(released), off_loop(off_loop), loop(loop) {}
  ~Flood() override {
    // The flag is stored before the counter is raised. The test waits for the counter and then
    // reads the flag, so the other order could show it a value from before.
    off_loop->store(std::this_thread::get_id() != loop);
    released->fetch_add(1);
  }
  std::optional<boost::json::object> next() override {
    // Never signals an end, so such a stream stops only when the server stops taking its events.
    return boost::json::object{{"type", "token"}, {"text", std::string(256 * 1024, 'x')}};
  }
  std::atomic<int>* released;
  std::atomic<bool>* off_loop;
  std::thread::id loop;
};

// Events that each take longer to produce than any time-out of the connection.
struct Slow : EventSource {
  std::optional<boost::json::object> next() override {
    if (n == 2) return std::nullopt;
    // 1300 ms is more than the 1000 ms this suite allows for a head, a body or a write. Two events
    // take about 2.6 s in total.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    return boost::json::object{{"n", ++n}};
  }
  int n = 0;
};

class ServerLimitsTest : public ::testing::Test {
 protected:
  // A server apart from the one above, with time-outs of seconds and a low cap on connections, so
  // that the limits can be reached quickly without disturbing the other suite.
  static void SetUpTestSuite() {
    router_ = new Router;
    router_->add(verb::get, "/api/ping", "Ping", "t").blocking([](Request&) {
      return Reply::json(boost::json::object{});
    });
    router_->add(verb::post, "/api/echo", "Echo", "t").body<schema::UpdateConversationRequest>().blocking([](Request&) {
      return Reply::json(boost::json::object{});
    });
    router_->add(verb::get, "/api/slow", "Slow", "t").blocking([](Request&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1300));
      return Reply::json(boost::json::object{{"slow", true}});
    });
    router_->add(verb::get, "/api/slow-stream", "Slow stream", "t").streams().blocking([](Request&) {
      return Reply::stream(std::make_shared<Slow>());
    });
    router_->add(verb::get, "/api/flood", "Flood", "t").streams().blocking([](Request&) {
      // loop_id_ is read when a request is handled. At registration the server's thread does not
      // exist yet, so a copy taken then would be empty.
      return Reply::stream(std::make_shared<Flood>(&released_, &released_off_loop_, loop_id_));
    });
    router_->add(verb::get, "/api/flood-filled", "Flood filled", "t").streams().blocking([](Request&) {
      return Reply::stream(filled(std::make_shared<Flood>(&released_, &released_off_loop_, loop_id_)));
    });
    ServerOptions options;
    options.workers = 4;
    // The tests depend on the order of these values: header 1000 ms, first request 1500 ms, idle
    // 3000 ms. Changing one may make a test pass or fail for another reason than the one it names.
    options.first_request_timeout = std::chrono::milliseconds(1500);
    options.header_timeout = std::chrono::milliseconds(1000);
    options.body_timeout = std::chrono::milliseconds(1000);
    options.idle_timeout = std::chrono::milliseconds(3000);
    options.write_timeout = std::chrono::milliseconds(1000);
    // NewConnectionBeyondTheCapClosesTheLongestIdle opens exactly this many connections before one
    // more.
    options.max_connections = 6;
    server_ = new Server(*router_, options);
    auto sock = hm::detail::bind_loopback_socket(0);
    port_ = sock.port;
    thread_ = std::thread([fd = sock.fd] { server_->serve(fd); });
    loop_id_ = thread_.get_id();
    for (int i = 0; i < 500; ++i) {
      try {
        http_request(port_, "GET", "/api/ping");
        break;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  static void TearDownTestSuite() {
    server_->stop();
    thread_.join();
  }

  static inline Router* router_;
  static inline Server* server_;
  static inline std::thread thread_;
  static inline std::thread::id loop_id_;
  static inline int port_ = 0;
  static inline std::atomic<int> released_{0};
  static inline std::atomic<bool> released_off_loop_{false};
};

TEST_F(ServerLimitsTest, SilentAndStalledConnectionsAreClosed) {
  // Each case stops at another stage of a connection. The fourth announces 100 bytes of body and
  // sends 4, so it has a complete head and must fall to the time-out for bodies.
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"connected and silent", ""},
      {"half a request line", "GET /api/pi"},
      {"a head without its end", "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
      {"a body that stops halfway",
       "POST /api/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"ti"},
      {"idle after an answer", kPing},
  };
  // The connections are opened together, so their time-outs run side by side. Five stay below the
  // cap of six, so a close is not the work of the cap.
  std::vector<int> fds;
  for (const auto& c : cases) {
    fds.push_back(open_connection(port_));
    send_text(fds.back(), c.bytes);
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    EXPECT_TRUE(closed_within(fds[i], std::chrono::seconds(15))) << cases[i].name;
    ::close(fds[i]);
  }
}

// Time-outs bound reads and writes only: a handler or a stream's producer may take
// longer than any of them.
TEST_F(ServerLimitsTest, SlowHandlersAndProducersOutliveTheTimeouts) {
  // The handler sleeps 1300 ms, longer than the 1000 ms for heads, bodies and writes, and the
  // answer must still arrive whole.
  auto slow = http_request(port_, "GET", "/api/slow");
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, R"({"slow":true})");
  EventStream s(port_, "GET", "/api/slow-stream");
  EXPECT_EQ(*s.next_raw(), "data: {\"n\": 1}\n\n");
  EXPECT_EQ(*s.next_raw(), "data: {\"n\": 2}\n\n");
  EXPECT_FALSE(s.next());
}

// The head time-out runs from a request's first byte, not while a connection idles
// between requests.
TEST_F(ServerLimitsTest, IdleKeepAliveConnectionOutlivesTheHeadTimeout) {
  int fd = open_connection(port_);
  EXPECT_EQ(exchange(fd, kPing), "HTTP/1.1 200 OK");
  // Twice the head time-out, yet below the 3000 ms for idle connections, so only a head time-out
  // wrongly running between requests would close this one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(exchange(fd, kPing), "HTTP/1.1 200 OK");
  ::close(fd);
}

// A new connection that never speaks has a shorter time than one kept alive
// after an answer: the silent one, opened later, goes first.
TEST_F(ServerLimitsTest, SilentNewConnectionIsClosedBeforeAnIdleKeptAliveOne) {
  int kept = open_connection(port_);
  ASSERT_EQ(exchange(kept, kPing), "HTTP/1.1 200 OK");
  // The silent connection has 1500 ms from now, while the kept one has 3000 ms from its answer, so
  // about half of that is left when the silent one closes.
  int silent = open_connection(port_);
  EXPECT_TRUE(closed_within(silent, std::chrono::seconds(15)));
  pollfd p{kept, POLLIN, 0};
  // A closed connection counts as readable, so a poll() that returns 0 at once means it is still
  // open.
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the kept-alive connection was closed first";
  EXPECT_EQ(exchange(kept, kPing), "HTTP/1.1 200 OK");
  ::close(silent);
  ::close(kept);
}

TEST_F(ServerLimitsTest, ClientThatStopsReadingReleasesTheStreamOffTheLoop) {
  for (const std::string flood : {"/api/flood", "/api/flood-filled"}) {
    SCOPED_TRACE(flood);
    int before = released_.load();
    // Reset for each route, or the second pass would see the result of the first.
    released_off_loop_ = false;
    int fd = open_connection(port_);
    send_text(fd, "GET " + flood + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    char buf[512];
    // Once reading stops, quarter-megabyte events fill the socket buffers and the server's write
    // stalls until the 1000 ms write time-out. The socket stays open until the end of the pass, so
    // the release cannot come from the client leaving.
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // the stream began; now nothing is read
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (released_.load() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(released_.load(), before + 1);
    // The producer's destructor may take long, so it must not run on the thread that serves the
    // other connections.
    EXPECT_TRUE(released_off_loop_.load());
    ::close(fd);
  }
}

TEST_F(ServerLimitsTest, NewConnectionBeyondTheCapClosesTheLongestIdle) {
  std::vector<int> idle;
  // Six connections fill the cap exactly, so the next one can be served only if an old one gives
  // way.
  for (int i = 0; i < 6; ++i) {
    idle.push_back(open_connection(port_));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a clear order of age
  }
  int fd = open_connection(port_);
  EXPECT_EQ(exchange(fd, kPing), "HTTP/1.1 200 OK");
  EXPECT_TRUE(closed_within(idle.front(), std::chrono::milliseconds(2000)));
  // Only the oldest may go. The check holds only while the others are still within their 1500 ms
  // for a first request.
  for (size_t i = 1; i < idle.size(); ++i) {
    pollfd p{idle[i], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "connection " << i << " closed too";
  }
  for (int f : idle) ::close(f);
  ::close(fd);
}

size_t open_descriptors() {
  size_t n = 0;
  // Each entry is one open descriptor of the process. Client and server run in the same process
  // here, so both sides of each accepted connection count.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the directory being listed
}

double thread_cpu_seconds(std::thread& t) {
  clockid_t id;
  // Gives the clock of processor time used by this one thread: time spent asleep and the work of
  // other threads do not count. The thread must not have been joined yet.
  pthread_getcpuclockid(t.native_handle(), &id);
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Out of descriptors, accepting fails at once every time: the loop must not spin
// on it, must say so once, and must go on serving the connections it has.
TEST_F(ServerLimitsTest, RunningOutOfDescriptorsNeitherSpinsNorStopsService) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime needs descriptors of its own (UndefinedBehaviorSanitizer
  // probes memory through a pipe), and would fail first here.
  GTEST_SKIP() << "not under sanitizers";
#endif
  // Accepted before the limit drops, so the server already has the descriptor it needs to go on
  // serving it.
  int kept = open_connection(port_);
  ASSERT_EQ(exchange(kept, kPing), "HTTP/1.1 200 OK");
  std::vector<int> waiting;
  // Client and server share one limit, so sockets created after it drops could fail on the
  // client's side instead of in the server's accept.
  for (int i = 0; i < 8; ++i) waiting.push_back(new_socket());  // descriptors taken now

  // Capturing takes descriptors of its own, so it starts before they are counted.
  testing::internal::CaptureStderr();
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  // Only the soft limit is lowered; the hard one stays, so the old value can be set again. With 40
  // descriptors numbered 0 to 39, the limit becomes 42 and leaves 40 and 41 free.
  low.rlim_cur = open_descriptors() + 2;  // room for two accepted connections, no more
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd : waiting) connect_socket(fd, port_);  // queued by the kernel; accept fails

  // Gives the loop time to take what it can and meet the failure, so the second measured below
  // covers only the lasting state.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double cpu_before = thread_cpu_seconds(thread_);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  double loop_cpu = thread_cpu_seconds(thread_) - cpu_before;
  // Done while the limit is still low, as this shows that existing connections are served during
  // the shortage.
  std::string kept_status = exchange(kept, kPing);
  // Restored before the log is read, which needs a descriptor for its file, and before the checks.
  setrlimit(RLIMIT_NOFILE, &saved);
  std::string log = testing::internal::GetCapturedStderr();

  // A loop that retried without pause would use close to the full second measured; a quarter
  // leaves room for ordinary work.
  EXPECT_LT(loop_cpu, 0.25) << "the event loop spins on the failing accept";
  EXPECT_EQ(kept_status, "HTTP/1.1 200 OK");
  size_t warnings = 0;
  // Counts each occurrence by searching again one character after the last find, until npos.
  for (size_t at = log.find("Cannot accept connections"); at != std::string::npos;
       at = log.find("Cannot accept connections", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << log;
  // With descriptors back, the queued connections are served.
  EXPECT_EQ(exchange(waiting.back(), kPing), "HTTP/1.1 200 OK");
  for (int fd : waiting) ::close(fd);
  ::close(kept);
}

}  // namespace
}  // namespace hm::http
