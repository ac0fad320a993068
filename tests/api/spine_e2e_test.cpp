// The executable end to end: start-up, configuration, health, settings and
// conversations over HTTP.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/backend_process.hpp"

namespace hm::test {
namespace {

namespace fs = std::filesystem;

// Runs the backend executable as a child process, talks to it over HTTP, and checks its answers,
// its output streams and its exit status. The StartUp tests each work in a temporary directory of
// their own and start their own process, or several. The Routes tests share one process and one
// data directory for the whole suite, so settings and conversations stored by one test are still
// there for the next. The settings test compares against untouched defaults, so it has to come
// before any other test that stores settings.
TEST(StartUp, ReadyLineHealthAndCleanStop) {
  TempDir tmp;
  BackendProcess p(tmp.path() / "data");
  auto health = http_request(p.port(), "GET", "/api/health");
  EXPECT_EQ(health.status, 200);
  // Serializing the path as a JSON string gives it the same quotes and escapes it has in the body,
  // so the whole answer can be compared as one text.
  const std::string data_dir = boost::json::serialize(boost::json::string(service_path_text(tmp.path() / "data")));
  EXPECT_EQ(health.body, R"({"status":"ok","version":"0.1.0","data_dir":)" + data_dir + R"(,"active_model":null})");
  for (const char* dir : {"models", "kb", "kb/pdfs", "kb/zims"}) EXPECT_TRUE(fs::is_directory(tmp.path() / "data" / dir));
  EXPECT_TRUE(fs::exists(tmp.path() / "data" / "app.db"));
  // The process is stopped before its output is compared, so the exact match on stdout also covers
  // what it prints while shutting down: the READY line and nothing else.
  EXPECT_EQ(p.stop(), 0);
  EXPECT_EQ(p.stdout_text(), "READY " + std::to_string(p.port()) + "\n");
  // The log goes to stderr. The pattern wants a timestamp with milliseconds after a comma, and the
  // port is appended outside the raw string because it is known only at run time.
  EXPECT_TRUE(std::regex_search(p.stderr_text(),
                                std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}: hollowmere_ai\.main: INFO: )"
                                           R"(Hollowmere-AI backend 0\.1\.0 starting on 127\.0\.0\.1:)" +
                                           std::to_string(p.port()))))
      << p.stderr_text();
}

// Covers three readings of the configuration: a port with spaces around it, a data directory
// relative to the working directory, and a port that is already taken.
TEST(StartUp, RequestedPortAndRelativeDataDir) {
  TempDir tmp;
  // Find a free port, then ask for it.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialized, so the port is 0 and bind lets the system pick a free one; getsockname then
  // reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  int free_port = ntohs(addr.sin_port);
  // The probe must let go of the port before the backend starts, or the backend could not bind it.
  close(probe);

  // The relative "data/" is resolved against the working directory the backend is started in, so
  // the test moves into the temporary directory for the start and goes back right after, leaving
  // later tests unaffected.
  auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  BackendProcess p("data/", {{"BRACKEN_PORT", std::string(" ").append(std::to_string(free_port)).append(" ")}});
  fs::current_path(cwd);
  EXPECT_EQ(p.port(), free_port);
  // The trailing slash of "data/" is gone in the answer, and the path stays relative.
  EXPECT_EQ(http_request(p.port(), "GET", "/api/health").json().at("data_dir"), "data");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "data" / "kb" / "zims"));

  // A busy port ends the next process without a READY line.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // addr still holds the port that the running backend now occupies; setting it to 0 makes the
  // system pick another one for the listener.
  addr.sin_port = 0;
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  auto busy = run_backend_to_end({{"BRACKEN_DATA_DIR", (tmp.path() / "other").string()},
                                  {"BRACKEN_PORT", std::to_string(ntohs(addr.sin_port))}});
  // Closed only after the second process has ended, so the port was busy during its whole start-up
  // attempt.
  close(listener);
  EXPECT_NE(busy.status, 0);
  EXPECT_EQ(busy.out, "");
  EXPECT_NE(busy.err.find("bind"), std::string::npos) << busy.err;
}

// Start-up has to fail before READY is printed, since whoever waits for that line would otherwise
// take the service as running. Each case expects a non-zero status, an empty stdout and the reason
// on stderr.
TEST(StartUp, FailuresBeforeReady) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "blocked");
  // A plain file sits where the service needs its models directory, so that directory cannot be
  // created.
  std::ofstream(tmp.path() / "blocked" / "models") << "not a folder";
  fs::create_directories(tmp.path() / "notdb");
  // 4096 bytes of 'x' lack the header a SQLite file begins with, so opening this as the database
  // fails.
  std::ofstream(tmp.path() / "notdb" / "app.db") << std::string(4096, 'x');
  // The first two cases ask for port 0 so that only the directory or the database can be at fault.
  // The last two have a usable directory and ports that are whole numbers outside 0 to 65535.
  struct Case {
    std::string root, port;
  } cases[] = {{(tmp.path() / "blocked").string(), "0"},
               {(tmp.path() / "notdb").string(), "0"},
               {(tmp.path() / "ok").string(), "70000"},
               {(tmp.path() / "ok").string(), "-5"}};
  for (const auto& c : cases) {
    auto r = run_backend_to_end({{"BRACKEN_DATA_DIR", c.root}, {"BRACKEN_PORT", c.port}});
    EXPECT_NE(r.status, 0) << c.root << " " << c.port;
    EXPECT_EQ(r.out, "") << c.root;
    // The leading newline requires "Exception: " to begin a line of its own, below the log line
    // before it.
    EXPECT_NE(r.err.find("\nException: "), std::string::npos) << r.err;
  }
  // An unparsable port behaves as unset.
  BackendProcess p(tmp.path() / "ok", {{"BRACKEN_PORT", "8080.5"}});
  // "8080.5" is no whole number, so unlike 70000 it does not stop the start. Only a working port
  // is checked, not which one.
  EXPECT_GT(p.port(), 0);
}

// The extension path names a file that does not exist. Losing semantic search must not keep the
// service from starting or from reading its database.
TEST(StartUp, MissingVectorExtensionWarnsAndServes) {
  TempDir tmp;
  BackendProcess p(tmp.path(), {{"BRACKEN_SQLITE_VEC", (tmp.path() / "nothing.so").string()}});
  EXPECT_NE(p.stderr_text().find("hollowmere_ai.db.database: WARNING: sqlite-vec unavailable; semantic search disabled"),
            std::string::npos);
  EXPECT_EQ(http_request(p.port(), "GET", "/api/settings").status, 200);
}

// GoogleTest builds a new fixture object for each test, so the shared process and directory are
// static, made once before the first test and released after the last.
class Routes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir;
    p_ = new BackendProcess(tmp_->path());
  }
  static void TearDownTestSuite() {
    // The process goes before the directory it works in.
    delete p_;
    delete tmp_;
  }
  // Leaving out the body sends an empty one, which the conversations test uses to provoke a 422.
  static HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    return http_request(p_->port(), method, target, body);
  }
  static inline TempDir* tmp_;
  static inline BackendProcess* p_;
};

TEST_F(Routes, Settings) {
  // Compared as text, so the order of the members and the way numbers are written count too.
  const std::string defaults =
      R"({"system_prompt":"You are Hollowmere-AI, an offline assistant for survival, preparedness, first aid, )"
      R"(repairs, and practical knowledge. Answer clearly and concisely, using step-by-step instructions when )"
      R"(helpful. When reference material is provided, base your answer on it and cite sources inline as [S1], )"
      R"([S2], and so on. If the material does not cover the question, say so plainly and answer from general )"
      R"(knowledge while noting the uncertainty. For medical, legal, or life-threatening situations, advise )"
      R"(seeking professional help when it is available. Never invent facts or citations.","temperature":0.7,)"
      R"("max_tokens":1024,"context_length":4096,"top_k_passages":5,"use_knowledge_base":true,"theme":"dark"})";
  EXPECT_EQ(call("GET", "/api/settings").body, defaults);
  EXPECT_EQ(call("PUT", "/api/settings", "{}").body, defaults);

  // In the raw string \n is a JSON escape, two characters, while é is plain UTF-8. The answer must
  // write both the same way, and the integer temperature 2 comes back as 2.0.
  auto saved = call("PUT", "/api/settings", R"({"system_prompt": "Sé\nbreve", "temperature": 2, "max_tokens": 16})");
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.json().at("temperature").as_double(), 2.0);
  EXPECT_NE(saved.body.find(R"("system_prompt":"Sé\nbreve","temperature":2.0,"max_tokens":16,)"), std::string::npos);
  // The save before this one set max_tokens to 16; this body leaves it out, so it falls back to
  // the default 1024.
  auto light = call("PUT", "/api/settings", R"({"theme": "light"})");
  EXPECT_EQ(light.json().at("max_tokens").as_int64(), 1024);  // replaced whole, not merged
  EXPECT_EQ(call("GET", "/api/settings").body, light.body);

  // Most values lie just past a limit, such as 2.01 for a temperature that may be 2, or 15 for
  // max_tokens that may be 16. The rest have the wrong type or shape: a string for a boolean, a
  // fraction for an integer, an array, and no body at all.
  const char* refused[] = {R"({"temperature": 2.01})", R"({"max_tokens": 15})",     R"({"max_tokens": 8193})",
                           R"({"context_length": 511})", R"({"context_length": 32769})", R"({"top_k_passages": -1})",
                           R"({"top_k_passages": 21})",  R"({"theme": "blue"})",     R"({"use_knowledge_base": "yes"})",
                           R"({"max_tokens": 100.5})",   "[]",                        ""};
  for (const char* body : refused) EXPECT_EQ(call("PUT", "/api/settings", body).status, 422) << body;
  EXPECT_EQ(call("GET", "/api/settings").body, light.body);  // nothing stored by a refusal
  // Limits count as valid, and 8192.0 passes as an integer because it has no fractional part,
  // unlike 100.5 above.
  const char* accepted[] = {R"({"temperature": 0.0})", R"({"context_length": 32768})", R"({"top_k_passages": 0})",
                            R"({"system_prompt": ""})", R"({"max_tokens": 8192.0})"};
  for (const char* body : accepted) EXPECT_EQ(call("PUT", "/api/settings", body).status, 200) << body;
}

// A second process on the same data directory that keeps the database locked: a
// write that cannot wait longer answers 503 with a message that says why, then the
// service writes again once the lock is gone.
TEST_F(Routes, WriteThatWaitsOnAnotherProcessAnswersBusy) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((tmp_->path() / "app.db").c_str(), &other), SQLITE_OK);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take it only at the first write,
  // and the service could then save without waiting.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto busy = call("PUT", "/api/settings", R"({"theme": "light"})");
  // The lock is released before the checks, because the last request expects its write to succeed.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(busy.status, 503) << busy.body;
  EXPECT_EQ(busy.header("content-type"), "application/json");
  EXPECT_NE(busy.json().at("detail").as_string().find("in use by another process"), std::string::npos) << busy.body;
  EXPECT_EQ(p_->stderr_text().find("Exception in PUT /api/settings"), std::string::npos) << "logged as a fault";
  EXPECT_EQ(call("PUT", "/api/settings", R"({"theme": "light"})").status, 200);
}

TEST_F(Routes, Conversations) {
  // A missing body is refused, while an explicit null title is accepted and replaced by "New
  // chat".
  EXPECT_EQ(call("POST", "/api/conversations").status, 422);
  auto created = call("POST", "/api/conversations", R"({"title": null})");
  ASSERT_EQ(created.status, 200);
  auto c = created.json().as_object();
  EXPECT_EQ(c.at("title"), "New chat");
  EXPECT_TRUE(c.at("model_id").is_null());
  EXPECT_EQ(c.at("created_at"), c.at("updated_at"));
  std::string id(c.at("conversation_id").as_string());
  // rfind limited to position 0 tests the beginning of the body: the id must be the first member
  // written.
  EXPECT_EQ(created.body.rfind(R"({"conversation_id":")", 0), 0u);

  auto other = call("POST", "/api/conversations", R"({"title": "Water"})").json();
  std::string other_id(other.at("conversation_id").as_string());
  // The list puts the latest change first: the newer "Water" leads here, and renaming the older
  // conversation below moves that one to the front.
  EXPECT_EQ(call("GET", "/api/conversations").json().at(0).at("conversation_id").as_string(), other_id);

  EXPECT_EQ(call("PATCH", "/api/conversations/nope", "{}").status, 422);  // validation wins over 404
  EXPECT_EQ(call("PATCH", "/api/conversations/nope", R"({"title": "x"})").body,
            R"({"detail":"Conversation not found"})");
  auto renamed = call("PATCH", "/api/conversations/" + id, R"({"title": "Fire"})").json();
  EXPECT_EQ(renamed.at("title"), "Fire");
  EXPECT_NE(renamed.at("updated_at"), c.at("updated_at"));
  EXPECT_EQ(call("GET", "/api/conversations").json().at(0).at("conversation_id").as_string(), id);

  auto detail = call("GET", "/api/conversations/" + id);
  EXPECT_NE(detail.body.find(R"("updated_at":)"), std::string::npos);
  EXPECT_TRUE(detail.body.ends_with(R"(,"messages":[]})")) << detail.body;
  EXPECT_EQ(call("GET", "/api/conversations/nope").status, 404);

  EXPECT_EQ(call("DELETE", "/api/conversations/" + id).body, R"({"deleted":")" + id + R"("})");
  // Deleting again gives the same answer although the conversation is already gone, so a client
  // may repeat the request.
  EXPECT_EQ(call("DELETE", "/api/conversations/" + id).body, R"({"deleted":")" + id + R"("})");
  EXPECT_EQ(call("GET", "/api/conversations/" + id).status, 404);
}

TEST_F(Routes, OpenApiListsFamiliesInOrder) {
  auto doc = call("GET", "/openapi.json").json();
  EXPECT_EQ(doc.at("info").at("title"), "Hollowmere-AI Backend");
  EXPECT_EQ(doc.at("info").at("summary"), "Offline local-LLM harness and knowledge-base API.");
  EXPECT_EQ(doc.at("info").at("version"), "0.1.0");
  std::vector<std::string> paths;
  // Boost.JSON objects keep the order their members were read in, so front() is the first path
  // written in the document.
  for (const auto& kv : doc.at("paths").as_object()) paths.emplace_back(kv.key());
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), "/api/health");
  EXPECT_EQ(doc.at("paths").at("/api/settings").at("put").at("summary"), "Update settings");
  EXPECT_TRUE(doc.at("components").at("schemas").as_object().contains("Settings"));
}

// Every stream names the records its events carry, each described with its members
// in the order they are written, so that a client can be written from the document.
TEST_F(Routes, OpenApiDescribesTheEventsOfEveryStream) {
  const auto doc = call("GET", "/openapi.json").json();
  const auto& schemas = doc.at("components").at("schemas").as_object();
  // Filled from the document and compared whole further down, so a stream that is missing, added
  // or given its records in another order fails the test.
  std::map<std::string, std::vector<std::string>> streams;  // "post /api/chat": its records
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      // at() throws when a member is missing, so an operation that describes no content for its
      // 200 answer fails the test here, even if it is no stream.
      const auto& content = op.at("responses").at("200").at("content").as_object();
      if (!content.contains("text/event-stream")) continue;
      EXPECT_EQ(content.size(), 1u) << path;
      const auto& schema = content.at("text/event-stream").at("schema");
      EXPECT_NE(std::string(schema.at("description").as_string()).find("\"data: \""), std::string::npos) << path;
      auto& records = streams[std::string(method) + " " + std::string(path)];
      for (const auto& alternative : schema.at("anyOf").as_array()) {
        const std::string ref(alternative.at("$ref").as_string());
        // Keeps what follows the last slash: "#/components/schemas/ChatStart" becomes "ChatStart".
        records.push_back(ref.substr(ref.rfind('/') + 1));
      }
    }
  }
  const std::vector<std::string> download = {"DownloadProgress", "DownloadPending"};
  EXPECT_EQ(streams, (std::map<std::string, std::vector<std::string>>{
                         {"post /api/chat", {"ChatStart", "ChatToken", "ChatError", "ChatDone"}},
                         {"post /api/kb/reference/add",
                          {"IngestPreparing", "IngestStep", "IngestEmbedding", "IngestStored", "IngestFailed",
                           "IngestDocumentFailed", "IngestDone"}},
                         {"get /api/models/download/{model_id}/stream", download},
                         {"get /api/kb/zim/download/{zim_id}/stream", download}}));
  // The chat records each have their own type, so the discriminator can map every value, such as
  // "token", to exactly one record.
  EXPECT_EQ(boost::json::serialize(doc.at("paths")
                                       .at("/api/chat")
                                       .at("post")
                                       .at("responses")
                                       .at("200")
                                       .at("content")
                                       .at("text/event-stream")
                                       .at("schema")
                                       .at("discriminator")),
            R"({"propertyName":"type","mapping":{"start":"#/components/schemas/ChatStart",)"
            R"("token":"#/components/schemas/ChatToken","error":"#/components/schemas/ChatError",)"
            R"("done":"#/components/schemas/ChatDone"}})");

  struct Shape {
    const char* record;
    const char* type;  // the const `type`, or nothing
    std::vector<std::string> members;
  };
  const std::vector<std::string> step = {"type", "file", "index", "total", "stage"};
  // Several ingest records share the type "progress" and differ only in their members:
  // IngestStored adds chunks, IngestEmbedding adds chunks_done and chunks_total. Their exact
  // member lists are therefore what tells them apart.
  for (const auto& shape : std::vector<Shape>{
           {"ChatStart", "start", {"type", "conversation_id"}},
           {"ChatToken", "token", {"type", "content"}},
           {"ChatError", "error", {"type", "error"}},
           {"ChatDone", "done", {"type", "message_id", "sources"}},
           {"IngestPreparing", "progress", {"type", "index", "total", "stage"}},
           {"IngestStep", "progress", step},
           {"IngestEmbedding", "progress", {"type", "file", "index", "total", "stage", "chunks_done", "chunks_total"}},
           {"IngestStored", "progress", {"type", "file", "index", "total", "stage", "chunks"}},
           {"IngestFailed", "error", {"type", "error"}},
           {"IngestDocumentFailed", "error", {"type", "file", "error"}},
           {"IngestDone", "done", {"type"}},
           {"DownloadPending", nullptr, {"model_id", "status"}},
           {"DownloadProgress", nullptr, {"model_id", "status", "downloaded_bytes", "total_bytes", "error"}}}) {
    // Stops the test with the record's name, since the lookup on the next line would throw without
    // saying which one is missing.
    ASSERT_TRUE(schemas.contains(shape.record)) << shape.record;
    const auto& record = schemas.at(shape.record).as_object();
    std::vector<std::string> members;
    for (const auto& [name, value] : record.at("properties").as_object()) members.emplace_back(name);
    EXPECT_EQ(members, shape.members) << shape.record;
    // The download records carry no type, so the checks on a description, a constant type and
    // required members do not apply to them.
    if (!shape.type) continue;
    EXPECT_FALSE(record.at("description").as_string().empty()) << shape.record;
    EXPECT_EQ(record.at("properties").at("type").at("const"), shape.type) << shape.record;
    // Comparing the counts requires every member to be listed as required, so a client can rely on
    // each one being present.
    EXPECT_EQ(record.at("required").as_array().size(), shape.members.size()) << shape.record;
  }
}

}  // namespace
}  // namespace hm::test
