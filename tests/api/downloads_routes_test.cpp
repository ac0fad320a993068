// The download routes, served in process over a temporary data directory (one test
// starts the executable to look at its threads): the model hub and the ZIM download
// server played by local file servers. A dead proxy for every other host makes sure
// no request leaves the machine.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "api/downloads.hpp"
#include "kb/zim.hpp"
#include "llm/catalog.hpp"
#include "support/backend_process.hpp"
#include "support/file_server.hpp"
#include "support/files.hpp"
#include "support/in_process_app.hpp"

namespace hm::api {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Blob;
using test::FileServer;
using test::random_bytes;
using test::read_file;
using test::sha256_hex;


// ---- the progress stream on its own ------------------------------------------

TEST(DownloadProgressStream, PlaceholderThenFullRecordsEndingAtTheFirstTerminalOne) {
  FileServer server;
  test::TempDir dir;
  download::DownloadManager downloads;
  // Six pieces of 100000 bytes with a 20 ms delay stretch the transfer to around a tenth of a
  // second, so the loop below, which ticks about every 5 ms, has time to see the record before it
  // is complete.
  server.serve("/f", Blob{.body = std::string(600000, 'x'), .piece_delay = 20ms, .piece_size = 100000});
  // The stream is created while the manager knows nothing of the id, and the test calls tick()
  // itself. The interval is therefore checked as a value and never waited for.
  auto stream = download_progress_stream("some-id", downloads);
  EXPECT_EQ(stream->interval(), 250ms);

  auto t = stream->tick();
  // The placeholder has two members, with no byte counts and no error, so a reader can tell it
  // from a real record, which has five. It must not be the last event, since a download may still
  // start.
  EXPECT_EQ(boost::json::serialize(t.payload), R"({"model_id":"some-id","status":"pending"})");
  EXPECT_FALSE(t.last);

  // The download is registered under the id the stream was given. The same stream object must pick
  // it up at its next tick, which works only if it asks the manager again instead of keeping its
  // first answer.
  downloads.start("some-id", server.url("/f"), dir.path() / "f");
  t = stream->tick();
  ASSERT_EQ(t.payload.size(), 5u);  // the record, every member, even before the head
  EXPECT_EQ(boost::json::serialize(t.payload).substr(0, 24), R"({"model_id":"some-id","s)");
  EXPECT_TRUE(t.payload.at("error").is_null());
  EXPECT_FALSE(t.last);
  while (!t.last) {
    std::this_thread::sleep_for(5ms);
    t = stream->tick();
    auto status = t.payload.at("status").as_string();
    // The end flag has to turn true on the very tick that reports completion. If it came earlier
    // the final record would be lost to the client; if it came later the loop would see
    // "completed" with the flag still false and fail here.
    EXPECT_EQ(t.last, status == "completed");
    EXPECT_NE(status, "error");
  }
  EXPECT_EQ(t.payload.at("downloaded_bytes").as_int64(), 600000);
  EXPECT_EQ(t.payload.at("total_bytes").as_int64(), 600000);
}

// ---- the routes ----------------------------------------------------------------

// Anything not addressed to this machine goes to a port where nothing listens.
const std::map<std::string, std::string> kDeadProxies = {{"http_proxy", "http://127.0.0.1:9"},
                                                         {"https_proxy", "http://127.0.0.1:9"},
                                                         {"HTTPS_PROXY", "http://127.0.0.1:9"},
                                                         {"no_proxy", "127.0.0.1,localhost"},
                                                         {"NO_PROXY", "127.0.0.1,localhost"}};

// What both harnesses share: the hub and a second server (the ZIM server, or
// another host), the data directory, and requests to the service.
class DownloadRoutesBase : public ::testing::Test {
 protected:
  // The helpers below reach the service through this call, so they work for both harnesses. The
  // overrides read the port from the running service, hence start_service() must come before any
  // request.
  virtual int port() const = 0;

  // Builds the path under which the hub is asked for a model: a repo "a/b" with the file "c.gguf"
  // gives "/a/b/resolve/main/c.gguf". The catalog's answer is dereferenced unchecked, so the id
  // has to be a known one.
  static std::string hub_path(const std::string& model_id) {
    const auto* m = llm::get_model(model_id);
    return "/" + m->repo + "/resolve/main/" + m->filename;
  }
  // The place of the finished file. While a transfer runs, its bytes are in a file of the same
  // name with ".part" appended, which several tests look at.
  fs::path model_file(const std::string& model_id) const {
    return data.path() / "models" / llm::get_model(model_id)->filename;
  }
  test::HttpResponse post(const std::string& target, const std::string& body) {
    return test::http_request(port(), "POST", target, body);
  }
  // Follows a stream to its end; every payload in order.
  std::vector<boost::json::object> follow(const std::string& target) {
    // Blocks until the service ends the stream, which it does after a terminal event. Start a
    // download for the id first: without one the stream goes on sending placeholders and this call
    // does not return.
    test::EventStream s(port(), "GET", target);
    EXPECT_EQ(s.status(), 200);
    std::vector<boost::json::object> out;
    while (auto e = s.next()) out.push_back(*e);
    return out;
  }
  // Looks at the status alone, so it also accepts placeholders, which lack the other members.
  // Being static, it can be handed to std::count_if as a plain function.
  static bool terminal(const boost::json::object& e) {
    auto s = e.at("status").as_string();
    return s == "completed" || s == "error" || s == "cancelled";
  }

  // These members belong to the base class and so outlive the service held by the derived harness:
  // the service is stopped first, and only then do the file servers and the data directory go
  // away.
  FileServer hub;
  FileServer kiwix;
  test::TempDir data;
};

// The routes served in process. The hub's address is read at each download; the
// ZIM catalog's is fixed when the program starts, so the ZIM routes are tested on
// the executable below.
class DownloadRoutesTest : public DownloadRoutesBase {
 protected:
  static void SetUpTestSuite() {
    // The environment belongs to the whole test process, which the service shares here, so it is
    // set before the suite's first service starts. The final 1 replaces values inherited from the
    // shell.
    for (const auto& [name, value] : kDeadProxies) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // The service on `data`, fetching models from `hub`; a second call stops the
  // first service first (as at a stop signal).
  void start_service() {
    // Without this reset the new service would be constructed before the assignment below destroys
    // the old one, and two services would run on one data directory for a while.
    service.reset();
    config::Config config = test::test_config();
    config.hub_url = hub.base_url();
    service = std::make_unique<test::InProcessApp>(data.path(), HM_DEFAULT_SQLITE_VEC, config);
  }
  int port() const override { return service->port(); }

  std::unique_ptr<test::InProcessApp> service;
};

// The executable, with the ZIM server's address in its environment from the start
// and threads of its own.
class DownloadRoutesProcessTest : public DownloadRoutesBase {
 protected:
  void start_service() {
    std::map<std::string, std::optional<std::string>> env = {{"BRACKEN_HUB_URL", hub.base_url()},
                                                              {"BRACKEN_KIWIX_URL", kiwix.base_url()}};
    // The child process gets the proxies through its own environment map, so this harness needs no
    // change to the environment of the test process.
    for (const auto& [name, value] : kDeadProxies) env[name] = value;
    service = std::make_unique<test::BackendProcess>(data.path(), env);
  }
  int port() const override { return service->port(); }

  std::unique_ptr<test::BackendProcess> service;
};

TEST_F(DownloadRoutesTest, ModelDownloadRunsToCompletionWhileTheStreamFollowsIt) {
  const std::string id = "qwen2.5-0.5b-instruct";
  const std::string body = random_bytes(1'500'000, 1);
  // The redirect carries the SHA-256 of the body, in quotes, while the file behind it has the
  // unrelated tag "q1". A digest looked for in the last answer instead of the redirect would not
  // be found.
  hub.redirect(hub_path(id), "/cdn/qwen.gguf", 302, {{"X-Linked-Etag", std::string(1, '"').append(sha256_hex(body)).append(1, '"')}});
  // 1500000 bytes in pieces of 65536 make 23 pieces, and 30 ms for each comes to about 0.7 s. At
  // one event per quarter second that leaves room for the three events required below.
  hub.serve("/cdn/qwen.gguf", Blob{.body = body, .etag = "\"q1\"", .piece_delay = 30ms, .piece_size = 64 * 1024});
  start_service();

  auto r = post("/api/models/download", R"({"model_id": "qwen2.5-0.5b-instruct"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"model_id":"qwen2.5-0.5b-instruct","status":"pending","downloaded_bytes":0,"total_bytes":0,"error":null})");

  test::EventStream s(port(), "GET", "/api/models/download/" + id + "/stream");
  ASSERT_EQ(s.status(), 200);
  EXPECT_EQ(s.headers().at("content-type").substr(0, 17), "text/event-stream");
  std::vector<std::string> raw;
  while (auto e = s.next_raw()) raw.push_back(*e);
  ASSERT_GE(raw.size(), 3u);  // a transfer of over a second seen four times a second
  // Events have a space after each colon and comma, unlike the compact answer of the POST above.
  // The raw text is compared so that the "data: " prefix and the closing blank line are checked as
  // well.
  EXPECT_EQ(raw.back(), R"(data: {"model_id": "qwen2.5-0.5b-instruct", "status": "completed", "downloaded_bytes": 1500000, "total_bytes": 1500000, "error": null})"
                        "\n\n");
  // Comparing i + 1 with the size leaves out the last event without subtracting from an unsigned
  // size, which would wrap around for an empty list.
  for (size_t i = 0; i + 1 < raw.size(); ++i) {
    EXPECT_EQ(raw[i].find("completed"), std::string::npos) << "only the last event is terminal: " << raw[i];
  }
  EXPECT_EQ(read_file(model_file(id)), body);
  // The += appends to the file name, giving "x.gguf.part", where a / would have added a path
  // component. A completed download must leave no such file behind.
  EXPECT_FALSE(fs::exists(fs::path(model_file(id)) += ".part"));
  EXPECT_EQ(hub.requests_for("/cdn/qwen.gguf").size(), 1u);
  EXPECT_NE(service->log_text().find("hollowmere_ai.llm.downloader: INFO: Downloaded " + id + " -> " +
                                        model_file(id).string()),
            std::string::npos);
}

TEST_F(DownloadRoutesTest, StreamShowsPlaceholdersUntilADownloadStartsThenFollowsIt) {
  const std::string id = "gemma-2-2b-it";
  // Nothing slows this transfer down, so it may begin and end between two events. The checks at
  // the end therefore ask for one terminal event and not for any "downloading" event.
  hub.serve(hub_path(id), Blob{.body = random_bytes(300'000, 2)});
  start_service();

  test::EventStream s(port(), "GET", "/api/models/download/" + id + "/stream");
  // The clock starts once the stream has answered, when the first event may already be waiting.
  // That leaves three sure gaps of 250 ms, and the bound of 500 ms gives some slack below their
  // 750 ms.
  auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    auto e = s.next_raw();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(*e, "data: {\"model_id\": \"gemma-2-2b-it\", \"status\": \"pending\"}\n\n");
  }
  // Four events a quarter of a second apart: roughly 0.75 s, far from a busy loop.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 500ms);

  ASSERT_EQ(post("/api/models/download", R"({"model_id": "gemma-2-2b-it"})").status, 200);
  // The list can begin with placeholders sent before the download was registered, so its first
  // entries need not be full records.
  std::vector<boost::json::object> events;
  while (auto e = s.next()) events.push_back(*e);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("status").as_string(), "completed");
  EXPECT_EQ(std::count_if(events.begin(), events.end(), terminal), 1);
}

TEST_F(DownloadRoutesTest, EndedDownloadsAreReportedByASingleEvent) {
  const std::string ok = "qwen2.5-3b-instruct", bad = "phi-3.5-mini-instruct";
  hub.serve(hub_path(ok), Blob{.body = "tiny"});
  hub.fail(hub_path(bad), 404, "Entry not found");
  start_service();
  for (const auto& id : {ok, bad}) ASSERT_EQ(post("/api/models/download", R"({"model_id": ")" + id + "\"}").status, 200);
  // The second round shows that reading an ended record does not use it up: by then even the
  // stream called "first" opens on a download that ended long ago.
  for (int i = 0; i < 2; ++i) {
    for (const auto& id : {ok, bad}) {
      // Wait for the end through a first stream, then a new stream sends one event.
      auto first = follow("/api/models/download/" + id + "/stream");
      ASSERT_FALSE(first.empty());
      auto again = follow("/api/models/download/" + id + "/stream");
      ASSERT_EQ(again.size(), 1u) << id;
      EXPECT_EQ(again[0], first.back());
    }
  }
  auto e = follow("/api/models/download/" + bad + "/stream").at(0);
  EXPECT_EQ(e.at("status").as_string(), "error");
  // The error text has to name the HTTP status. The counts checked next stay at zero, so the body
  // of the hub's 404 answer is not taken for downloaded bytes.
  EXPECT_NE(std::string(e.at("error").as_string()).find("404"), std::string::npos);
  EXPECT_EQ(e.at("downloaded_bytes").as_int64(), 0);
  EXPECT_EQ(e.at("total_bytes").as_int64(), 0);
  EXPECT_NE(service->log_text().find("hollowmere_ai.llm.downloader: ERROR: Download failed for " + bad + "\n"),
            std::string::npos);
}

TEST_F(DownloadRoutesProcessTest, UnknownIdsAreRefusedBeforeAnythingStarts) {
  start_service();
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  // Ids are compared with their case, so "Gemma-2-2b-it" is not "gemma-2-2b-it". The last two
  // cases show that an id from one catalog is unknown to the routes of the other.
  const std::vector<Case> cases = {
      {"POST", "/api/models/download", R"({"model_id": "nope"})", 404, R"({"detail":"Unknown model id"})"},
      {"POST", "/api/models/download", R"({"model_id": "Gemma-2-2b-it"})", 404, R"({"detail":"Unknown model id"})"},
      {"GET", "/api/models/download/nope/stream", "", 404, R"({"detail":"Unknown model id"})"},
      {"POST", "/api/kb/zim/download", R"({"zim_id": "nope"})", 404, R"({"detail":"Unknown ZIM id"})"},
      {"POST", "/api/kb/zim/download", R"({"zim_id": "Wikipedia_en_simple"})", 404, R"({"detail":"Unknown ZIM id"})"},
      {"GET", "/api/kb/zim/download/nope/stream", "", 404, R"({"detail":"Unknown ZIM id"})"},
      {"GET", "/api/kb/zim/download/qwen2.5-0.5b-instruct/stream", "", 404, R"({"detail":"Unknown ZIM id"})"},
      {"GET", "/api/models/download/wikipedia_en_simple/stream", "", 404, R"({"detail":"Unknown model id"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto r = test::http_request(port(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // A missing or wrongly typed id is a malformed request and gets 422, whereas a well-formed id
  // that no catalog holds gets the 404 of the cases above.
  for (const auto& [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/models/download", "{}"}, {"/api/models/download", R"({"model_id": 5})"}, {"/api/kb/zim/download", "{}"}}) {
    EXPECT_EQ(post(target, body).status, 422) << target << " " << body;
  }
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_TRUE(kiwix.requests().empty());
}

TEST_F(DownloadRoutesTest, SecondStartWhileRunningAnswersTheLiveRecordAndOpensNoConnection) {
  const std::string id = "llama-3.2-3b-instruct";
  // Sixteen pieces of 50000 bytes at 50 ms keep the transfer going for about 0.8 s, the window in
  // which the repeated starts below must catch it.
  hub.serve(hub_path(id), Blob{.body = random_bytes(800'000, 3), .piece_delay = 50ms, .piece_size = 50'000});
  start_service();
  const std::string req = R"({"model_id": "llama-3.2-3b-instruct"})";
  EXPECT_EQ(post("/api/models/download", req).json().at("status").as_string(), "pending");
  // Until the head has arrived the record stays pending; then it downloads.
  boost::json::value second;
  // Each round is itself another start of the running download. With 200 rounds at least 10 ms
  // apart the test waits two seconds or more for the head, then fails below on the last answer it
  // got.
  for (int i = 0; i < 200; ++i) {
    second = post("/api/models/download", req).json();
    if (second.at("status").as_string() == "downloading") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(second.at("status").as_string(), "downloading");
  EXPECT_EQ(second.at("total_bytes").as_int64(), 800'000);
  auto events = follow("/api/models/download/" + id + "/stream");
  EXPECT_EQ(events.back().at("status").as_string(), "completed");
  EXPECT_EQ(hub.requests_for(hub_path(id)).size(), 1u);
}

TEST_F(DownloadRoutesTest, RestartedServiceResumesFromThePartialFile) {
  const std::string id = "qwen2.5-7b-instruct";
  const std::string body = random_bytes(2'000'000, 4);
  hub.redirect(hub_path(id), kiwix.url("/elsewhere/q7.gguf"), 302);  // another host: the range must survive
  // Fifty pieces at 40 ms take about two seconds. The service is stopped once 600000 bytes, or
  // fifteen pieces, are on disk, which leaves well over a second for the stop to land inside the
  // transfer.
  kiwix.serve("/elsewhere/q7.gguf", Blob{.body = body, .etag = "\"q7\"", .piece_delay = 40ms, .piece_size = 40'000});
  start_service();
  ASSERT_EQ(post("/api/models/download", R"({"model_id": "qwen2.5-7b-instruct"})").status, 200);
  // The wait below asks whether the file exists before asking for its size, because file_size
  // throws for a missing file.
  const auto part = fs::path(model_file(id)) += ".part";
  while (!fs::exists(part) || fs::file_size(part) < 600'000) std::this_thread::sleep_for(10ms);
  service.reset();  // stopped: the running download is cancelled, its partial file kept
  // Measured after the stop, since the download may have written more after the wait ended. The
  // resumed request has to start at exactly this size.
  const auto kept = fs::file_size(part);
  ASSERT_GE(kept, 600'000u);
  ASSERT_LT(kept, body.size());

  // The same bytes under the same tag, now without delay: to the resuming client the file is
  // unchanged.
  kiwix.serve("/elsewhere/q7.gguf", Blob{.body = body, .etag = "\"q7\""});
  // Forgetting the first run's requests makes the .at(0) checks at the end look at the first
  // request of the resumed run.
  hub.clear_requests();
  kiwix.clear_requests();
  start_service();
  // No record survives a restart.
  {
    test::EventStream s(port(), "GET", "/api/models/download/" + id + "/stream");
    EXPECT_EQ(*s.next_raw(), "data: {\"model_id\": \"qwen2.5-7b-instruct\", \"status\": \"pending\"}\n\n");
  }
  ASSERT_EQ(post("/api/models/download", R"({"model_id": "qwen2.5-7b-instruct"})").status, 200);
  auto events = follow("/api/models/download/" + id + "/stream");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("status").as_string(), "completed");
  // The total is that of the whole file and not of the part still to come: with 640000 bytes kept,
  // 1360000 remain to be sent but 2000000 are reported.
  EXPECT_EQ(events.back().at("total_bytes").as_int64(), static_cast<int64_t>(body.size()));
  for (const auto& e : events) {
    // Events with another status are passed over, as a pending record may still show zero. Once
    // bytes flow, the count has to include those kept from the first run.
    if (e.at("status").as_string() == "downloading") {
      EXPECT_GE(e.at("downloaded_bytes").as_int64(), static_cast<int64_t>(kept));
    }
  }
  EXPECT_EQ(read_file(model_file(id)), body);
  // Byte positions count from zero, so the size of the partial file is also the position of the
  // first missing byte: 640000 bytes kept give "bytes=640000-".
  const std::string range = "bytes=" + std::to_string(kept) + "-";
  EXPECT_EQ(hub.requests_for(hub_path(id)).at(0).header("range"), range);
  EXPECT_EQ(kiwix.requests_for("/elsewhere/q7.gguf").at(0).header("range"), range);
}

TEST_F(DownloadRoutesProcessTest, ZimDownloadTakesTheNewestEditionOfTheListing) {
  const auto entry = *kb::get_zim_entry(kiwix.base_url(), "wikipedia_en_simple");
  // Cuts the path out of the full URL: the search for the slash resumes two characters after the
  // "//", past the one in the scheme, and so finds the slash that ends the host.
  const std::string pinned_path = entry.url.substr(entry.url.find('/', entry.url.find("//") + 2));
  // Pins down the edition the catalog names, because the listing below is built around it: it has
  // to offer this edition and a newer one. If the catalog moves on, the listing must move with it.
  ASSERT_EQ(pinned_path, "/zim/wikipedia/wikipedia_en_simple_all_nopic_2026-05.zim");
  const std::string archive = random_bytes(400'000, 5);
  // The listing is slow to answer: meanwhile the loop keeps serving.
  kiwix.serve("/zim/wikipedia/",
              Blob{.body = "<a href=\"wikipedia_en_simple_all_nopic_2026-05.zim\">"
                           "<a href=\"wikipedia_en_simple_all_nopic_2026-07.zim\">"
                           "<a href=\"wikipedia_en_simple_all_nopic_2026-07.zim.sha256\">",
                   .content_type = "text/html",
                   .head_delay = 1500ms});
  // Just the July edition can be fetched. The listing's checksum link ends in ".zim.sha256" and
  // must not be taken for an archive.
  kiwix.serve("/zim/wikipedia/wikipedia_en_simple_all_nopic_2026-07.zim", Blob{.body = archive});
  start_service();

  // The POST blocks until the listing is in, so it needs a thread of its own. std::launch::async
  // makes sure of one; a deferred call would not send the request before get().
  auto started = std::async(std::launch::async, [&] {
    return post("/api/kb/zim/download", R"({"zim_id": "wikipedia_en_simple"})");
  });
  while (kiwix.requests_for("/zim/wikipedia/").empty()) std::this_thread::sleep_for(5ms);
  auto health = test::http_request(port(), "GET", "/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(started.wait_for(0s), std::future_status::timeout) << "the start answers only after the listing";
  auto r = started.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"model_id":"wikipedia_en_simple","status":"pending","downloaded_bytes":0,"total_bytes":0,"error":null})");

  auto events = follow("/api/kb/zim/download/wikipedia_en_simple/stream");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().at("model_id").as_string(), "wikipedia_en_simple");
  EXPECT_EQ(events.back().at("status").as_string(), "completed");
  // The stored name has no edition date, so it stays the same whichever edition was fetched.
  EXPECT_EQ(read_file(data.path() / "kb" / "zims" / "wikipedia_en_simple_all_nopic.zim"), archive);
  EXPECT_TRUE(kiwix.requests_for(pinned_path).empty());
}

TEST_F(DownloadRoutesProcessTest, ZimStreamPlaceholderAndUnreachableListingFallsBackToThePinnedEdition) {
  const auto entry = *kb::get_zim_entry(kiwix.base_url(), "wikipedia_en_medicine");
  const std::string pinned_path = entry.url.substr(entry.url.find('/', entry.url.find("//") + 2));
  // The listing fails while the pinned file is available, so a completed download proves that the
  // fallback was taken.
  kiwix.fail("/zim/wikipedia/", 500);
  kiwix.serve(pinned_path, Blob{.body = "zim bytes"});
  start_service();
  {
    test::EventStream s(port(), "GET", "/api/kb/zim/download/wikipedia_en_medicine/stream");
    EXPECT_EQ(*s.next_raw(), "data: {\"model_id\": \"wikipedia_en_medicine\", \"status\": \"pending\"}\n\n");
  }
  EXPECT_EQ(post("/api/kb/zim/download", R"({"zim_id": "wikipedia_en_medicine"})").status, 200);
  auto events = follow("/api/kb/zim/download/wikipedia_en_medicine/stream");
  EXPECT_EQ(events.back().at("status").as_string(), "completed");
  EXPECT_EQ(read_file(data.path() / "kb" / "zims" / "wikipedia_en_medicine_nopic.zim"), "zim bytes");
  EXPECT_NE(service->stderr_text().find("hollowmere_ai.kb.zim: WARNING: Could not resolve latest ZIM for "
                                        "wikipedia_en_medicine (The requested URL returned error: 500); using pinned URL"),
            std::string::npos);
}

// The process of the service started on `data_dir` (its only child with that
// BRACKEN_DATA_DIR), for looking at its threads.
int service_pid(const fs::path& data_dir) {
  const std::string wanted = "BRACKEN_DATA_DIR=" + data_dir.string();
  for (const auto& e : fs::directory_iterator("/proc")) {
    // Entries of /proc that are not processes have no environ file, and some processes may not let
    // theirs be read. The stream then fails to open and the loop below reads nothing.
    std::ifstream env(e.path() / "environ", std::ios::binary);
    // The kernel separates the variables with zero bytes, so getline splits on those. The whole
    // variable is compared, so a directory whose name merely begins the same does not match.
    for (std::string var; std::getline(env, var, '\0');) {
      if (var == wanted && getppid() != std::atoi(e.path().filename().c_str())) {
        return std::atoi(e.path().filename().c_str());
      }
    }
  }
  return -1;
}

size_t thread_count(int pid) {
  size_t n = 0;
  // Linux lists one directory per thread here, so counting the entries counts the threads.
  for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++n;
  return n;
}

// A flood of ZIM download requests while the listing is slow: one listing fetch for
// all of them, no thread per request, and every request answered once it is in.
TEST_F(DownloadRoutesProcessTest, ConcurrentZimRequestsShareOneListingFetch) {
  kiwix.serve("/zim/wikipedia/", Blob{.body = "<a href=\"wikipedia_en_simple_all_nopic_2026-07.zim\">",
                                      .content_type = "text/html",
                                      .head_delay = 4000ms});
  // The archive comes a byte a second: a download that ended before the last of
  // the waiting requests was answered would let that one start another, as it may.
  kiwix.serve("/zim/wikipedia/wikipedia_en_simple_all_nopic_2026-07.zim",
              Blob{.body = "zim", .etag = "\"z\"", .piece_delay = 1000ms, .piece_size = 1});
  start_service();
  const int pid = service_pid(data.path());
  ASSERT_GT(pid, 0);
  // The baseline is taken before the first request, so threads the service keeps anyway do not
  // count against the flood.
  const size_t idle_threads = thread_count(pid);

  constexpr int kRequests = 60;
  std::vector<std::future<test::HttpResponse>> answers;
  for (int i = 0; i < kRequests; ++i) {
    // These threads belong to the test process, one for each client, and do not show in the
    // service's thread count.
    answers.push_back(std::async(std::launch::async, [&] {
      return post("/api/kb/zim/download", R"({"zim_id": "wikipedia_en_simple"})");
    }));
  }
  while (kiwix.requests_for("/zim/wikipedia/").empty()) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(1000ms);  // the rest of the flood arrives meanwhile
  // With 60 requests waiting, a thread for each would exceed the baseline by dozens, far beyond
  // the margin of two.
  EXPECT_LE(thread_count(pid), idle_threads + 2);
  EXPECT_EQ(answers.front().wait_for(0s), std::future_status::timeout) << "answered before the listing";

  // The first request to be handled starts the download and the others meet it already running,
  // yet they too must get a 200 and the record.
  for (auto& a : answers) {
    auto r = a.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json().at("model_id"), "wikipedia_en_simple");
  }
  EXPECT_EQ(kiwix.requests_for("/zim/wikipedia/").size(), 1u);
  auto events = follow("/api/kb/zim/download/wikipedia_en_simple/stream");
  EXPECT_EQ(events.back().at("status").as_string(), "completed");
  EXPECT_EQ(kiwix.requests_for("/zim/wikipedia/wikipedia_en_simple_all_nopic_2026-07.zim").size(), 1u);
}

}  // namespace
}  // namespace hm::api
