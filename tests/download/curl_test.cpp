// The HTTP helper against a real local server: the options every request shares,
// how a request ends (answer, failure, stall, stop, a handler's exception), and the
// protocols it refuses.
#include "download/curl.hpp"

#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/file_server.hpp"

namespace hm::download {
namespace {
using namespace std::chrono_literals;
using test::Blob;
using test::FileServer;
using End = CurlRequest::End;

// Runs requests against local servers and checks both what the client received and what the
// servers logged. A request is built from an address, limits and, in one case, a stop flag; fields
// and handlers are set before perform(), which blocks until the request ends and says how. get()
// is the shared path: it gathers head lines and body pieces, then reads the status once perform()
// has returned. Two tests call perform() themselves, one to throw from a handler and one to stop
// the request from another thread.
constexpr CurlLimits kLimits{10s, 10s};

struct Received {
  End end;
  long status;
  std::string head;
  std::string body;
};

// The handlers refer to the local r, so they serve only the perform() made here; a request passed
// in must not be performed again afterwards.
Received get(CurlRequest& request) {
  Received r{};
  request.on_header([&](std::string_view line) { r.head += line; });
  request.on_body([&](std::string_view piece) { r.body += piece; });
  r.end = request.perform();
  r.status = request.status();
  return r;
}

TEST(CurlRequest, SharedOptionsReachEveryHopOfARedirectChain) {
  FileServer server, other;
  server.redirect("/start", other.url("/hop"), 301);
  other.redirect("/hop", server.url("/file"), 307);
  server.serve("/file", Blob{.body = "the body", .etag = "\"e\""});

  CurlRequest request(server.url("/start"), kLimits);
  // Skips the first two of the eight bytes of "the body", so the last hop answers 206 with "e
  // body".
  request.add_field("Range: bytes=2-");
  request.add_field("X-Extra: yes");
  auto r = get(request);
  EXPECT_EQ(r.end, End::complete);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "e body");
  // The head of every answer came through, the redirects' too.
  EXPECT_NE(r.head.find("HTTP/1.1 301"), std::string::npos);
  EXPECT_NE(r.head.find("HTTP/1.1 307"), std::string::npos);

  for (auto [srv, path] : {std::pair{&server, "/start"}, std::pair{&other, "/hop"}, std::pair{&server, "/file"}}) {
    SCOPED_TRACE(path);
    auto reqs = srv->requests_for(path);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("user-agent"), "hollowmere-ai");
    EXPECT_EQ(reqs[0].header("range"), "bytes=2-");
    EXPECT_EQ(reqs[0].header("x-extra"), "yes");
  }
}

TEST(CurlRequest, HowARequestEnds) {
  FileServer server;
  FileServer closed;
  // Taken while the server still runs; once it has stopped, a connection to this address is
  // refused.
  const std::string closed_url = closed.url("/x");
  closed.stop();
  server.fail("/missing", 404, "nope");
  server.serve("/cut", Blob{.body = "abc", .content_length = 100});
  server.redirect("/to-file", "file:///etc/hostname", 302);
  server.redirect("/to-ftp", "ftp://127.0.0.1/x", 302);
  struct Case {
    const char* name;
    std::string url;
    End end;
    // Status of the last answer that arrived: 0 when none did, and still 302 when the redirect's
    // target was refused.
    long status;
    // Text the error must contain. An empty string is found at position 0 of any text, so it asks
    // for nothing; "rotocol" matches with either case of its first letter.
    std::string error_has;
  } cases[] = {
      {"failure status is an answer", server.url("/missing"), End::complete, 404, ""},
      {"refused connection", closed_url, End::failed, 0, ""},
      {"body shorter than its length", server.url("/cut"), End::failed, 200, ""},
      {"file address", "file:///etc/hostname", End::failed, 0, "rotocol"},
      {"redirect to a file", server.url("/to-file"), End::failed, 302, "rotocol"},
      {"redirect to ftp", server.url("/to-ftp"), End::failed, 302, "rotocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlRequest request(c.url, kLimits);
    auto r = get(request);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.status, c.status);
    if (c.end == End::failed) {
      EXPECT_FALSE(request.error().empty());
    }
    EXPECT_NE(request.error().find(c.error_has), std::string::npos) << request.error();
  }
}

TEST(CurlRequest, HandlerExceptionEndsTheTransferAndIsKept) {
  FileServer server;
  // 1,048,576 bytes leave plenty to come when the first piece throws, so a count of 1 shows that
  // the handler is not called again.
  server.serve("/f", Blob{.body = std::string(1 << 20, 'x')});
  CurlRequest request(server.url("/f"), kLimits);
  int pieces = 0;
  request.on_body([&](std::string_view) {
    ++pieces;
    throw std::runtime_error("disk full");
  });
  EXPECT_EQ(request.perform(), End::handler_threw);
  EXPECT_EQ(pieces, 1);
  try {
    std::rethrow_exception(request.handler_exception());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
}

// A handler that has heard enough stops the transfer as an outcome, not a
// failure: in the head or in the body, and a stop signal set meanwhile still wins.
TEST(CurlRequest, AHandlerStopsTheTransfer) {
  FileServer server;
  server.serve("/f", Blob{.body = std::string(1 << 20, 'x')});

  CurlRequest in_head(server.url("/f"), kLimits);
  int lines = 0;
  in_head.on_header([&](std::string_view) {
    if (++lines == 2) in_head.stop();
  });
  int pieces = 0;
  in_head.on_body([&](std::string_view) { ++pieces; });
  EXPECT_EQ(in_head.perform(), End::stopped);
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(pieces, 0);
  EXPECT_FALSE(in_head.handler_exception());

  CurlRequest in_body(server.url("/f"), kLimits);
  pieces = 0;
  in_body.on_body([&](std::string_view) {
    ++pieces;
    in_body.stop();
  });
  EXPECT_EQ(in_body.perform(), End::stopped);
  EXPECT_EQ(pieces, 1);
  // The same request, performed again, is not stopped before it begins.
  in_body.on_body([&](std::string_view) { ++pieces; });
  EXPECT_EQ(in_body.perform(), End::complete);
  EXPECT_GT(pieces, 1);

  std::atomic<bool> cancel{false};
  CurlRequest cancelled(server.url("/f"), kLimits, &cancel);
  cancelled.on_body([&](std::string_view) {
    cancel.store(true);
    cancelled.stop();
  });
  EXPECT_EQ(cancelled.perform(), End::cancelled);
}

// The watchdog counts any byte as life, so a slow but steady body is never
// stalled, while silence of the stall time ends a request before its head or in
// its body. The stop signal ends a silent request at the next check.
TEST(CurlRequest, StallWatchdogAndStopSignal) {
  FileServer server;
  server.serve("/no-head", Blob{.body = "late", .head_delay = 600s});
  server.serve("/mid-body", Blob{.body = "abc", .content_length = 1000, .stall = true});
  // Eight pieces of 1024 bytes, 300 ms apart, take over two seconds in total, twice the stall time
  // of 1 s, while each gap stays below it.
  server.serve("/slow", Blob{.body = std::string(8 * 1024, 's'), .piece_delay = 300ms, .piece_size = 1024});
  struct Case {
    const char* name;
    std::string path;
    End end;
  } cases[] = {
      {"silent before the head", "/no-head", End::stalled},
      {"silent in the body", "/mid-body", End::stalled},
      {"slow but steady", "/slow", End::complete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlRequest request(server.url(c.path), CurlLimits{10s, 1s});
    EXPECT_EQ(get(request).end, c.end);
  }

  // Declared before the request and the future, so it outlives both; a future from std::async
  // waits for its thread when destroyed.
  std::atomic<bool> stop{false};
  CurlRequest request(server.url("/no-head"), kLimits, &stop);
  auto run = std::async(std::launch::async, [&] { return request.perform(); });
  // Gives the request time to connect and fall silent. The stall time is 10 s here, so an end soon
  // after 200 ms comes from the flag and not from the watchdog.
  std::this_thread::sleep_for(200ms);
  stop.store(true);
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(run.get(), End::cancelled);
}

}  // namespace
}  // namespace hm::download
