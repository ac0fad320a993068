// The chat route end to end: the service as a child process with generated GGUF
// models (a chat model that always answers " hello", one that answers nothing, the
// 768-output embedding model), a reference folder and a ZIM archive. The prompt the
// model received is read from the service's log (BRACKEN_LOG_PROMPTS=1).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "api/chat.hpp"
#include "db/chat_store.hpp"
#include "db/sqlite.hpp"
#include "http/router.hpp"
#include "index/sqlite_vec_index.hpp"
#include "kb/zim.hpp"
#include "llm/catalog.hpp"
#include "llm/engine.hpp"
#include "main.hpp"
#include "rag/prompt.hpp"
#include "schemas/settings.hpp"
#include "support/backend_process.hpp"
#include "support/files.hpp"
#include "support/zim_fixture.hpp"
#include "support/test_config.hpp"
#include "testkit/gguf_fixture.hpp"

namespace hm::test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::json::object;

// Catalogue ids used only for their file names: SetUp puts the generated models where the service
// expects these two, so loading them by id picks up the small test files.
const char* const kHelloId = "qwen2.5-0.5b-instruct";
const char* const kSilentId = "gemma-2-2b-it";

// Model files written once for the whole program.
struct Models {
  // Must stay the first member: the paths below are initialised from it, and members are
  // initialised in the order of their declaration.
  TempDir dir;
  fs::path hello = dir.path() / "hello.gguf";
  fs::path silent = dir.path() / "silent.gguf";
  fs::path embedding = dir.path() / "embedding.gguf";
  Models() {
    ChatModelOptions o;
    o.winner = kHelloPiece;
    write_chat_model(hello, o);
    o.winner = kEndOfTurn;
    write_chat_model(silent, o);
    write_embedding_model(embedding);
  }
};
// Written at the first call and shared from then on; the tests copy the files into their own data
// directories and never change the originals.
const Models& models() {
  static const Models m;
  return m;
}

fs::path model_file(const std::string& id) {
  return fs::path("models") / llm::get_model(id)->filename;
}

std::string text(const boost::json::value& v) { return std::string(v.as_string()); }

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Without `cid` the key is left out altogether, which is a different request from one with an
// empty id; NewConversationsTitlesAndIds sends both.
std::string chat_body(const std::string& content, const std::optional<std::string>& cid = std::nullopt) {
  object o;
  if (cid) o["conversation_id"] = *cid;
  o["content"] = content;
  return boost::json::serialize(o);
}

// ChatML as the fixture's template renders it, with the generation header.
std::string chatml(const schema::ChatMessages& messages) {
  std::string out;
  for (const auto& m : messages) out += "<|im_start|>" + m.role + "\n" + m.content + "<|im_end|>\n";
  return out + "<|im_start|>assistant\n";
}

// Gives each test a data directory of its own with both chat models in place. The service is not
// started by SetUp, so a test can add files first and then call start(), load() and, where limits
// matter, settings().
class ChatE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data.path() / "models");
    fs::copy_file(models().hello, data.path() / model_file(kHelloId));
    fs::copy_file(models().silent, data.path() / model_file(kSilentId));
  }

  void start(std::map<std::string, std::optional<std::string>> extra = {}) {
    std::map<std::string, std::optional<std::string>> env = {
        {"BRACKEN_LOG_PROMPTS", "1"},
        // Nothing may be downloaded: a download would go where nothing listens.
        {"BRACKEN_HUB_URL", "http://127.0.0.1:9"},
        {"BRACKEN_KIWIX_URL", "http://127.0.0.1:9"}};
    for (auto& [k, v] : extra) env[k] = v;
    // The old process goes before the new one is made, because both would use the same data
    // directory. A test can therefore call start() twice to see what survives a restart.
    service.reset();
    service = std::make_unique<BackendProcess>(data.path(), env);
  }
  int port() const { return service->port(); }

  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    return http_request(port(), method, target, body);
  }
  // An ASSERT in a helper leaves only the helper: the test is marked as failed but runs on to its
  // next line. The same holds for settings().
  void load(const std::string& id) { ASSERT_EQ(call("POST", "/api/models/load", R"({"model_id":")" + id + R"("})").status, 200); }
  void settings(const std::string& json) { ASSERT_EQ(call("PUT", "/api/settings", json).status, 200); }

  // Every event of one chat request, parsed.
  std::vector<object> chat(const std::string& body) {
    EventStream s(port(), "POST", "/api/chat", body);
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
    // one.
    EXPECT_EQ(s.status(), 200) << s.error_body();
    std::vector<object> out;
    while (auto e = s.next()) out.push_back(*e);
    return out;
  }
  object conversation(const std::string& cid) { return call("GET", "/api/conversations/" + cid).json().as_object(); }
  size_t conversation_count() { return call("GET", "/api/conversations").json().as_array().size(); }

  // The formatted prompts the model received, in order.
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    const std::string log = service->stderr_text();
    // The prompt is logged as a JSON string on one line, with its line breaks escaped, so `.*` can
    // run to the closing quote without reaching into the next entry. Parsing the capture brings
    // the original text back.
    static const std::regex line(R"(Prompt of \d+ tokens, \d+ reused(?: \(saved state\))?: (".*"))");
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
      out.emplace_back(boost::json::parse((*it)[1].str()).as_string());
    }
    return out;
  }

  TempDir data;
  std::unique_ptr<BackendProcess> service;
};

// The events' types joined: "start,token,token,done".
std::string types(const std::vector<object>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ',';
    out += e.at("type").as_string();
  }
  return out;
}

std::vector<schema::Source> parsed_sources(const boost::json::array& sources) {
  std::vector<schema::Source> out;
  for (const auto& v : sources) {
    schema::Problems p;
    schema::Source src;
    EXPECT_TRUE(schema::from_json(v, src, {}, p)) << v;
    out.push_back(src);
  }
  return out;
}

// Joins the token events alone, so the result can be compared with the stored content of the
// reply.
std::string reply_text(const std::vector<object>& events) {
  std::string out;
  for (const auto& e : events) {
    if (e.at("type") == "token") out += e.at("content").as_string();
  }
  return out;
}

TEST_F(ChatE2E, CitedReplyFromAFolderAndAZimArchive) {
  fs::copy_file(models().embedding, data.path() / model_file(std::string(llm::kEmbeddingModelId)));
  ZimSpec spec;
  spec.articles = {{"Water_purification", "Water purification",
                    html_page("Water purification", "<p>Boiling water kills germs; drink it once it cools.</p>")},
                   {"Knot", "Knot", html_page("Knot", "<p>A bowline ties a fixed loop.</p>")}};
  fs::create_directories(data.path() / "kb" / "zims");
  write_zim(data.path() / "kb" / "zims" / "wikipedia_en.zim", spec);
  TempDir docs;
  write_file(docs.path() / "water.txt", "Boil drinking water for one minute to make it safe.");
  write_file(docs.path() / "rope.md", "Coil the rope and keep it dry.");

  start();
  {
    EventStream add(port(), "POST", "/api/kb/reference/add", R"({"paths": [")" + docs.path().string() + R"("]})");
    std::string last;
    while (auto e = add.next_raw()) last = *e;
    ASSERT_EQ(last, "data: {\"type\": \"done\"}\n\n");
  }
  load(kHelloId);
  settings(R"({"max_tokens": 16, "temperature": 0.0, "top_k_passages": 3})");

  const std::string question = "How do I make drinking water safe?";
  EventStream s(port(), "POST", "/api/chat", chat_body(question));
  ASSERT_EQ(s.status(), 200);
  EXPECT_EQ(s.headers().at("content-type").substr(0, 17), "text/event-stream");
  const auto start_raw = s.next_raw().value_or("");
  static const std::regex start_re("data: \\{\"type\": \"start\", \"conversation_id\": \"([0-9a-f]{32})\"\\}\n\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(start_raw, m, start_re)) << start_raw;
  const std::string cid = m[1];
  for (int i = 0; i < 16; ++i) ASSERT_EQ(s.next_raw(), "data: {\"type\": \"token\", \"content\": \" hello\"}\n\n");
  const auto done = s.next().value_or(object{});
  EXPECT_EQ(s.next(), std::nullopt);
  ASSERT_EQ(done.at("type"), "done") << boost::json::serialize(done);
  EXPECT_EQ(done.size(), 3u);
  const auto& sources = done.at("sources").as_array();

  // References first at equal rank, then ZIM passages, labelled in that order.
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(boost::json::serialize(sources[0]),
            R"({"label":"S1","origin":"reference","title":"water.txt","locator":"page 1",)"
            R"("snippet":"Boil drinking water for one minute to make it safe."})");
  EXPECT_EQ(boost::json::serialize(sources[1]),
            R"({"label":"S2","origin":"wikipedia","title":"Water purification","locator":"Water_purification",)"
            R"("snippet":"Boiling water kills germs; drink it once it cools."})");
  EXPECT_EQ(sources[2].at("label"), "S3");
  EXPECT_EQ(sources[2].at("origin"), "reference");

  // The search route offers exactly these passages.
  EXPECT_EQ(call("GET", "/api/kb/search?q=How%20do%20I%20make%20drinking%20water%20safe%3F").json(), sources);

  // The model got the default system prompt and the question with its reference block.
  const auto offered = parsed_sources(sources);
  const auto expected = rag::build_messages(std::string(schema::kDefaultSystemPrompt), {}, question, offered);
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_EQ(prompts()[0], chatml(expected));
  EXPECT_NE(expected[1].content.find("[S1] water.txt \xE2\x80\x94 page 1\nBoil drinking water"), std::string::npos);

  // Both messages are stored; the reply with its passages, the conversation touched.
  const auto conv = conversation(cid);
  EXPECT_EQ(text(conv.at("title")), question);
  EXPECT_EQ(conv.at("model_id"), kHelloId);
  EXPECT_GT(conv.at("updated_at").as_string(), conv.at("created_at").as_string());
  const auto& msgs = conv.at("messages").as_array();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].at("role"), "user");
  EXPECT_EQ(text(msgs[0].at("content")), question);
  EXPECT_EQ(msgs[0].at("sources"), boost::json::array{});
  EXPECT_EQ(msgs[1].at("role"), "assistant");
  EXPECT_EQ(msgs[1].at("message_id"), done.at("message_id"));
  EXPECT_EQ(text(msgs[1].at("content")), repeat(" hello", 16));
  EXPECT_EQ(msgs[1].at("sources"), sources);

  // Without the vector index the chunks stay stored but only ZIM passages are found.
  start({{"BRACKEN_SQLITE_VEC", (data.path() / "no-such-vec0.so").string()}});
  load(kHelloId);
  const auto events = chat(chat_body(question, cid));
  ASSERT_EQ(types(events).substr(types(events).size() - 4), "done");
  const auto& zim_only = events.back().at("sources").as_array();
  ASSERT_EQ(zim_only.size(), 1u);
  EXPECT_EQ(zim_only[0].at("origin"), "wikipedia");
  EXPECT_EQ(zim_only[0].at("label"), "S1");
}

// Stores more messages than the prompt takes, with one unanswered question among them, and
// compares the whole prompt of the last chat with a list put together by hand.
TEST_F(ChatE2E, HistoryIsTheLastTenStoredMessages) {
  start();
  load(kHelloId);
  settings(R"({"max_tokens": 16, "system_prompt": "Be brief."})");
  std::string cid;
  std::vector<std::string> stored;  // every message content, in order
  for (int i = 1; i <= 12; ++i) {
    const std::string q = "Question " + std::to_string(i);
    // The first round sends no id and creates the conversation; later rounds continue it with the
    // id from the start event.
    const auto events = chat(chat_body(q, cid.empty() ? std::nullopt : std::optional(cid)));
    ASSERT_EQ(types(events).substr(types(events).size() - 4), "done");
    cid = std::string(events.front().at("conversation_id").as_string());
    stored.push_back(q);
    stored.push_back(reply_text(events));
  }
  {
    // A reply abandoned after its first token: the question stays, unanswered.
    EventStream s(port(), "POST", "/api/chat", chat_body("Question 13", cid));
    // The first event is the start, the second the first token, so the reply is under way when the
    // client leaves.
    ASSERT_TRUE(s.next());
    ASSERT_TRUE(s.next());
    s.close();
    stored.push_back("Question 13");
  }
  // The reply may still be running on the worker that noticed the close; wait for the
  // next chat instead of guessing.
  const auto events = chat(chat_body("Question 14", cid));
  ASSERT_EQ(types(events).substr(types(events).size() - 4), "done");
  ASSERT_EQ(stored.size(), 25u);

  schema::ChatMessages expected = {{"system", "Be brief."}};
  // 12 rounds give 24 messages and the abandoned question makes 25, so the last ten are 15 to 24.
  // Even positions are questions: the history opens with the reply to question 8 and ends with
  // question 13 at position 24.
  for (size_t i = 15; i < 25; ++i) expected.push_back({i % 2 == 0 ? "user" : "assistant", stored[i]});
  expected.push_back({"user", "Question 14"});
  // The unanswered question and the new one: two user messages in a row, as stored.
  EXPECT_EQ(expected[10].role, "user");
  EXPECT_EQ(expected[11].role, "user");
  // Twelve full rounds, the abandoned question and the last one. The stored messages come to 25 +
  // 2 = 27.
  ASSERT_EQ(prompts().size(), 14u);
  EXPECT_EQ(prompts().back(), chatml(expected));
  EXPECT_EQ(conversation(cid).at("messages").as_array().size(), 27u);
}

TEST_F(ChatE2E, RefusalsStoreNothing) {
  start();
  // No model: 409 first, also for a blank message.
  for (const auto& body : {chat_body("hello"), chat_body("   ")}) {
    const auto r = call("POST", "/api/chat", body);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"detail":"No model is loaded"})");
  }
  load(kHelloId);
  for (const auto& blank : {"", " \t\r\n", "\xC2\xA0\xE3\x80\x80\n"}) {
    const auto r = call("POST", "/api/chat", chat_body(blank));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"detail":"Message is empty"})");
  }
  for (const auto& body : {R"({})", R"({"content": 5})", R"({"content": "x", "conversation_id": 5})", R"([])",
                           "{\"content\": \"\xFF\"}", R"({"content": "\udc00"})"}) {
    EXPECT_EQ(call("POST", "/api/chat", body).status, 422) << body;
  }
  EXPECT_EQ(conversation_count(), 0u);

  // The chat family sits between models and conversations in the route table.
  const auto doc = call("GET", "/openapi.json").json();
  std::vector<std::string> order;
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    const std::string family = std::regex_replace(std::string(path), std::regex("^/api/([a-z]+).*$"), "$1");
    if (order.empty() || order.back() != family) order.push_back(family);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"health", "models", "chat", "conversations", "settings", "kb"}));
  const auto& op = doc.at("paths").at("/api/chat").at("post");
  EXPECT_EQ(op.at("summary"), "Stream a chat reply");
  EXPECT_EQ(op.at("tags"), boost::json::array{"chat"});
  EXPECT_NE(boost::json::serialize(op.at("requestBody")).find("#/components/schemas/ChatRequest"), std::string::npos);
  // No answer record: an event stream, described by its events.
  const auto& content = op.at("responses").at("200").at("content").as_object();
  EXPECT_EQ(content.size(), 1u);
  EXPECT_NE(boost::json::serialize(content.at("text/event-stream")).find("#/components/schemas/ChatToken"),
            std::string::npos);
}

TEST_F(ChatE2E, FailureBeforeTheStreamKeepsWhatWasStoredBefore) {
  start();
  load(kHelloId);
  // A settings document this service would never write: every read of it fails.
  sqlite3* db = nullptr;
  // A second connection to the file the running service has open; the busy timeout lets it wait
  // for a lock instead of failing at once.
  ASSERT_EQ(sqlite3_open((data.path() / "app.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  EXPECT_EQ(sqlite3_exec(db, R"(INSERT INTO settings (id, data) VALUES (1, '{"max_tokens": 5}'))", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  // The settings are read before the stream begins, so the failure can still be an ordinary 500
  // and not an error event.
  const auto r = call("POST", "/api/chat", chat_body("Hello?"));
  EXPECT_EQ(r.status, 500);
  // The conversation made before the settings were read stays, without a message.
  const auto list = call("GET", "/api/conversations").json();
  ASSERT_EQ(list.as_array().size(), 1u);
  const std::string cid(list.as_array()[0].at("conversation_id").as_string());
  EXPECT_EQ(conversation(cid).at("messages"), boost::json::array{});
  EXPECT_TRUE(prompts().empty());
}

TEST_F(ChatE2E, NewConversationsTitlesAndIds) {
  start();
  load(kHelloId);
  settings(R"({"max_tokens": 16})");
  // One message, the id sent with it and the title expected for the new conversation.
  struct Case {
    std::string content;
    std::optional<std::string> cid;
    std::string title;
  };
  const std::string long_text = repeat("\xC3\xA9", 60) + " and more";  // 60 two-byte characters first
  // Titles are trimmed first and then cut to 48 characters, not bytes: 48 of the two-byte
  // characters take 96 bytes. In the last case the cut falls right after the space, which stays
  // because nothing is trimmed afterwards. A missing, an empty and an unknown id all lead to a new
  // conversation.
  const std::vector<Case> cases = {
      {"\n  Hello  ", std::nullopt, "Hello"},
      {"  " + long_text, "", repeat("\xC3\xA9", 48)},
      {repeat("a", 47) + " b", "0123456789abcdef0123456789abcdef", repeat("a", 47) + " "},
  };
  for (const auto& c : cases) {
    const auto events = chat(chat_body(c.content, c.cid));
    ASSERT_EQ(types(events).substr(types(events).size() - 4), "done");
    const std::string cid(events.front().at("conversation_id").as_string());
    EXPECT_NE(cid, c.cid.value_or(""));
    const auto conv = conversation(cid);
    EXPECT_EQ(text(conv.at("title")), c.title);
    // Trimming concerns the title alone: the message is stored, and given to the model below,
    // exactly as it was sent.
    EXPECT_EQ(text(conv.at("messages").as_array()[0].at("content")), c.content);
    EXPECT_NE(prompts().back().find("<|im_start|>user\n" + c.content + "<|im_end|>\n<|im_start|>assistant\n"),
              std::string::npos);
  }
  EXPECT_EQ(conversation_count(), 3u);
}

TEST_F(ChatE2E, ReplyWithoutTextIsStoredEmpty) {
  start();
  load(kSilentId);
  const auto events = chat(chat_body("Anything?"));
  // The model's first choice is the end-of-turn token, so no token event appears between the two.
  ASSERT_EQ(types(events), "start,done");
  EXPECT_EQ(events[1].at("sources"), boost::json::array{});
  const auto conv = conversation(std::string(events[0].at("conversation_id").as_string()));
  EXPECT_EQ(conv.at("model_id"), kSilentId);
  const auto& msgs = conv.at("messages").as_array();
  ASSERT_EQ(msgs.size(), 2u);
  // The reply is kept as a message with empty content, so the question still counts as answered.
  EXPECT_EQ(msgs[1].at("content"), "");
  EXPECT_EQ(msgs[1].at("sources"), boost::json::array{});
  EXPECT_EQ(msgs[1].at("message_id"), events[1].at("message_id"));
}

// The question is stored while the model reads the prompt; a failed store still
// fails the request before any event, and gives the engine back.
TEST_F(ChatE2E, FailedStoreOfTheQuestionFailsTheRequestAndFreesTheEngine) {
  start();
  load(kHelloId);
  settings(R"({"max_tokens": 16})");
  // Opens a connection of its own for each statement and closes it again, so no lock is held while
  // the service handles the chat.
  const auto exec = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data.path() / "app.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  // The trigger refuses inserts into messages only, so the conversation itself can still be
  // created, and it is found below without a message.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto r = call("POST", "/api/chat", chat_body("Hello?"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("content-type"), "application/json");
  const auto list = call("GET", "/api/conversations").json();
  ASSERT_EQ(list.as_array().size(), 1u);
  const std::string cid(list.as_array()[0].at("conversation_id").as_string());
  EXPECT_EQ(conversation(cid).at("messages"), boost::json::array{});

  exec("DROP TRIGGER refuse");
  // If the failed request had kept its turn, this chat would wait for the engine and never finish.
  const auto events = chat(chat_body("Hello again?", cid));
  EXPECT_EQ(types(events), "start," + repeat("token,", 16) + "done");
  // The second question and its reply; the refused question left nothing.
  EXPECT_EQ(conversation(cid).at("messages").as_array().size(), 2u);
}

TEST_F(ChatE2E, AbandonedReplyFreesTheEngineAndStoresNoReply) {
  start();
  load(kHelloId);
  // Long enough that the reply is still being written when the client closes the stream after one
  // token.
  settings(R"({"max_tokens": 8192})");
  std::string cid;
  {
    EventStream s(port(), "POST", "/api/chat", chat_body("Tell me everything."));
    const auto start_event = s.next().value_or(object{});
    cid = std::string(start_event.at("conversation_id").as_string());
    ASSERT_EQ(s.next().value_or(object{}).at("type"), "token");
    s.close();
  }
  // The next chat gets the engine.
  settings(R"({"max_tokens": 16})");
  const auto events = chat(chat_body("Short one."));
  ASSERT_EQ(types(events).substr(types(events).size() - 4), "done");
  const auto conv = conversation(cid);
  // Only the question is left. The conversation's time is unchanged, because it is moved on by a
  // stored reply and not by a question.
  ASSERT_EQ(conv.at("messages").as_array().size(), 1u);
  EXPECT_EQ(conv.at("updated_at"), conv.at("created_at"));
  // Nothing was logged as a failure.
  EXPECT_EQ(service->stderr_text().find("ERROR"), std::string::npos) << service->stderr_text();
}

TEST_F(ChatE2E, TwoChatsAtOnce) {
  start();
  load(kHelloId);
  settings(R"({"max_tokens": 400})");
  EventStream a(port(), "POST", "/api/chat", chat_body("First question"));
  ASSERT_EQ(a.next().value_or(object{}).at("type"), "start");
  // With a token received, the first chat is known to hold the engine before the second one is
  // sent.
  ASSERT_EQ(a.next().value_or(object{}).at("type"), "token");
  // The second waits in line for the engine: its answer begins once the first has
  // ended, so reading the two one after the other waits on each event in turn.
  EventStream b(EventStream::SendOnly{}, port(), "POST", "/api/chat", chat_body("Second question"));
  std::vector<object> rest_a, rest_b;
  while (auto e = a.next()) rest_a.push_back(*e);
  while (auto e = b.next()) rest_b.push_back(*e);
  // Two events of the first chat were read above, so 399 tokens and the done event remain. The
  // second is read from its beginning: start, 400 tokens and done make 402.
  ASSERT_EQ(rest_a.size(), 400u);
  ASSERT_EQ(rest_b.size(), 402u);
  EXPECT_EQ(rest_b.front().at("type"), "start");
  EXPECT_EQ(rest_a.back().at("type"), "done");
  EXPECT_EQ(rest_b.back().at("type"), "done");
  EXPECT_EQ(conversation_count(), 2u);
  const auto list = call("GET", "/api/conversations").json();
  for (const auto& c : list.as_array()) {
    const auto msgs = conversation(std::string(c.at("conversation_id").as_string())).at("messages").as_array();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(text(msgs[1].at("content")), repeat(" hello", 400));
  }
}

// A chat that must wait for the engine hears `start` at once, while the reply
// before it still streams; its tokens follow once that reply has ended.
TEST_F(ChatE2E, WaitingChatHearsStartAtOnce) {
  start();
  load(kHelloId);
  settings(R"({"max_tokens": 8192})");
  auto first = std::make_unique<EventStream>(port(), "POST", "/api/chat", chat_body("A long one"));
  const auto first_start = first->next().value_or(object{});
  ASSERT_EQ(first_start.at("type"), "start");
  ASSERT_EQ(first->next().value_or(object{}).at("type"), "token");
  settings(R"({"max_tokens": 16})");
  EventStream second(EventStream::SendOnly{}, port(), "POST", "/api/chat", chat_body("Waiting one"));
  // The first client reads nothing more, so its reply cannot end meanwhile.
  ASSERT_TRUE(second.head_within(30s)) << "the waiting chat heard nothing while the first reply streamed";
  ASSERT_EQ(second.status(), 200);
  EXPECT_EQ(second.headers().at("content-type").substr(0, 17), "text/event-stream");
  const auto start_event = second.next().value_or(object{});
  ASSERT_EQ(start_event.at("type"), "start");
  EXPECT_EQ(conversation(text(first_start.at("conversation_id"))).at("messages").as_array().size(), 1u)
      << "the first reply had ended before the waiting chat heard anything";
  first->close();
  std::vector<object> rest;
  while (auto e = second.next()) rest.push_back(*e);
  ASSERT_EQ(rest.size(), 17u);
  EXPECT_EQ(types(rest), repeat("token,", 16) + "done");
  const std::string cid(start_event.at("conversation_id").as_string());
  EXPECT_EQ(conversation(cid).at("messages").as_array().size(), 2u);
}

// Chats that wait for the engine are served first come, first served: the replies
// are stored in the order the questions were.
TEST_F(ChatE2E, WaitingChatsAreServedInTheOrderTheirQuestionsWereStored) {
  constexpr int kChats = 60;
  start();
  load(kHelloId);
  settings(R"({"max_tokens": 8192})");
  auto first = std::make_unique<EventStream>(port(), "POST", "/api/chat", chat_body("Question 0"));
  ASSERT_EQ(first->next().value_or(object{}).at("type"), "start");
  settings(R"({"max_tokens": 16})");
  // All at once, from threads of their own, so that their handlers overlap.
  std::vector<std::future<std::unique_ptr<EventStream>>> sending;
  for (int i = 1; i <= kChats; ++i) {
    sending.push_back(std::async(std::launch::async, [this, i] {
      return std::make_unique<EventStream>(EventStream::SendOnly{}, port(), "POST", "/api/chat",
                                           chat_body("Question " + std::to_string(i)));
    }));
  }
  std::vector<std::unique_ptr<EventStream>> chats;
  for (auto& f : sending) chats.push_back(f.get());
  for (int polls = 0; conversation_count() < static_cast<size_t>(kChats + 1); ++polls) {
    ASSERT_LT(polls, 6000) << "only " << conversation_count() << " chats stored their question";
    std::this_thread::sleep_for(20ms);
  }
  first->close();
  for (auto& c : chats) {
    std::vector<object> events;
    while (auto e = c->next()) events.push_back(*e);
    ASSERT_EQ(events.size(), 18u);
    ASSERT_EQ(types(events), "start," + repeat("token,", 16) + "done");
  }

  // One reply at a time: the replies are stored in the order they were served.
  const auto conversations_in_order = [&](const char* role) {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    EXPECT_EQ(sqlite3_open_v2((data.path() / "app.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT conversation_id FROM messages WHERE role = ? ORDER BY rowid", -1, &st,
                                 nullptr),
              SQLITE_OK);
    sqlite3_bind_text(st, 1, role, -1, SQLITE_STATIC);
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  };
  auto asked = conversations_in_order("user");
  const auto answered = conversations_in_order("assistant");
  ASSERT_EQ(asked.size(), static_cast<size_t>(kChats + 1));
  asked.erase(asked.begin());  // the first, whose client left: no reply
  EXPECT_EQ(answered, asked);
}

// A hundred chats at once wait in line for the engine without holding a worker:
// every other route answers while they wait, a client that leaves gives up its place
// (its question never reaches the model), the rest are answered in full, and a new
// chat is served afterwards.
TEST_F(ChatE2E, HundredChatsAtOnceWaitInLineWhileTheRestOfTheServiceAnswers) {
  constexpr int kChats = 100;
  start();
  load(kHelloId);
  // The first reply is long, so that all the others queue up behind it.
  settings(R"({"max_tokens": 8192})");
  auto first = std::make_unique<EventStream>(port(), "POST", "/api/chat", chat_body("Question 0"));
  ASSERT_EQ(first->next().value_or(object{}).at("type"), "start");
  settings(R"({"max_tokens": 32})");
  std::vector<std::unique_ptr<EventStream>> chats;
  for (int i = 1; i < kChats; ++i) {
    chats.push_back(std::make_unique<EventStream>(EventStream::SendOnly{}, port(), "POST", "/api/chat",
                                                  chat_body("Question " + std::to_string(i))));
  }
  // Each chat stores its question before it joins the line.
  for (int polls = 0; conversation_count() < static_cast<size_t>(kChats); ++polls) {
    ASSERT_LT(polls, 6000) << "only " << conversation_count() << " chats got as far as the line";
    std::this_thread::sleep_for(20ms);
  }
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(call("GET", "/api/health").status, 200);
    EXPECT_EQ(call("GET", "/api/kb/sources").status, 200);
    EXPECT_EQ(call("GET", "/api/kb/search?q=water").status, 200);
    EXPECT_EQ(call("GET", "/api/conversations").status, 200);
    EXPECT_EQ(call("GET", "/api/settings").status, 200);
    EXPECT_EQ(call("GET", "/api/models").status, 200);
  }
  // Each waiting client has heard `start` already, while the first reply goes on.
  for (const auto& c : chats) {
    ASSERT_EQ(c->status(), 200);
    ASSERT_EQ(c->next().value_or(object{}).at("type"), "start");
  }
  ASSERT_EQ(first->next().value_or(object{}).at("type"), "token") << "the first reply ended before the others queued up";
  // Every second waiting client leaves, then the first.
  for (size_t i = 0; i < chats.size(); i += 2) chats[i]->close();
  first->close();
  for (size_t i = 1; i < chats.size(); i += 2) {
    SCOPED_TRACE("Question " + std::to_string(i + 1));
    std::vector<object> events;
    while (auto e = chats[i]->next()) events.push_back(*e);
    ASSERT_EQ(events.size(), 33u);
    EXPECT_EQ(events.front().at("type"), "token");
    EXPECT_EQ(events.back().at("type"), "done");
  }
  settings(R"({"max_tokens": 16})");
  EXPECT_EQ(types(chat(chat_body("One more"))), "start," + repeat("token,", 16) + "done");

  std::string asked;
  for (const auto& p : prompts()) asked += p;
  for (int i = 1; i < kChats; ++i) {
    const bool left = i % 2 == 1;
    const bool reached_the_model = asked.find("Question " + std::to_string(i) + "<|im_end|>") != std::string::npos;
    EXPECT_NE(reached_the_model, left) << "Question " << i;
  }
  EXPECT_EQ(service->stderr_text().find("ERROR"), std::string::npos) << service->stderr_text();
}

TEST_F(ChatE2E, ConversationDeletedWhileItsReplyStreams) {
  start();
  load(kHelloId);
  settings(R"({"max_tokens": 8192})");
  EventStream s(port(), "POST", "/api/chat", chat_body("A long answer, please."));
  const std::string cid(s.next().value_or(object{}).at("conversation_id").as_string());
  ASSERT_EQ(s.next().value_or(object{}).at("type"), "token");
  // The reply is still streaming, so the conversation disappears before there is a finished reply
  // to store.
  ASSERT_EQ(call("DELETE", "/api/conversations/" + cid).status, 200);
  std::vector<object> rest;
  while (auto e = s.next()) rest.push_back(*e);
  // Deleting does not cut the stream off: at least one more token has to arrive.
  ASSERT_FALSE(rest.empty());
  // Every token, then the end: no done, no error.
  for (const auto& e : rest) ASSERT_EQ(e.at("type"), "token");
  EXPECT_EQ(call("GET", "/api/conversations/" + cid).status, 404);
  EXPECT_EQ(conversation_count(), 0u);
  // The service carries on.
  settings(R"({"max_tokens": 16})");
  EXPECT_EQ(types(chat(chat_body("Still there?"))).substr(0, 5), "start");
}

TEST_F(ChatE2E, HugeMessageIsStoredAndFailsAsAnErrorEvent) {
  start();
  load(kHelloId);
  // The phrase is 16 bytes long with its trailing space, so the message is exactly 10 MiB.
  const std::string huge = repeat("water fire knot ", 10 * 1024 * 1024 / 16);
  const auto events = chat(chat_body(huge));
  // The length is noticed only after the stream has begun, so it arrives as an event under status
  // 200, and the question is already stored by then.
  ASSERT_EQ(types(events), "start,error");
  EXPECT_NE(std::string(events[1].at("error").as_string()).find("too long for the model's context"),
            std::string::npos)
      << events[1].at("error");
  const std::string cid(events[0].at("conversation_id").as_string());
  const auto conv = conversation(cid);
  ASSERT_EQ(conv.at("messages").as_array().size(), 1u);
  EXPECT_EQ(conv.at("messages").as_array()[0].at("content").as_string().size(), huge.size());
  EXPECT_EQ(conv.at("updated_at"), conv.at("created_at"));
  EXPECT_NE(service->stderr_text().find("hollowmere_ai.api.chat: ERROR: Chat generation failed"), std::string::npos);
  EXPECT_EQ(call("GET", "/api/health").status, 200);
}

// A conversation that outgrows a 512-token context keeps answering: the oldest
// history and the last passages leave the prompt, and what is cited is what the
// model was given. A question too long on its own is the one failure.
TEST_F(ChatE2E, ConversationOutgrowingTheContextKeepsAnswering) {
  ZimSpec spec;
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    spec.articles.push_back({"Shelter_" + n, "Shelter " + n, html_page("Shelter " + n, "<p>A shelter of leaves " + n + " keeps the rain off; pile them thick. Keep a small fire near the opening.</p>")});
  }
  fs::create_directories(data.path() / "kb" / "zims");
  write_zim(data.path() / "kb" / "zims" / "wikipedia_en.zim", spec);
  start();
  settings(R"({"context_length": 512, "max_tokens": 48, "temperature": 0.0, "system_prompt": "Be brief.",)"
           R"( "top_k_passages": 3})");
  load(kHelloId);

  std::string cid;
  std::vector<schema::Message> stored;
  bool history_left_out = false;
  bool passages_left_out = false;
  for (int turn = 1; turn <= 8; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    const std::string q = "Turn " + std::to_string(turn) + ": how do I build a shelter in the woods tonight?";
    const auto events = chat(chat_body(q, cid.empty() ? std::nullopt : std::optional(cid)));
    ASSERT_EQ(types(events).substr(types(events).size() - 4), "done") << boost::json::serialize(events.back());
    cid = text(events.front().at("conversation_id"));

    // The passages cited are the first of those retrieved, labelled as retrieved.
    const auto& cited = events.back().at("sources").as_array();
    const auto retrieved = call("GET", "/api/kb/search?q=" + percent_encode(q)).json().as_array();
    ASSERT_EQ(retrieved.size(), 3u);
    ASSERT_LE(cited.size(), retrieved.size());
    for (size_t i = 0; i < cited.size(); ++i) EXPECT_EQ(cited[i], retrieved[i]);
    passages_left_out |= cited.size() < retrieved.size();
    const auto given = parsed_sources(cited);

    // The prompt is the newest stored messages (from a question on) and exactly
    // those passages.
    const std::vector<schema::Message> window(stored.end() - std::min<ptrdiff_t>(stored.size(), 10), stored.end());
    const std::string prompt = prompts().back();
    bool matched = false;
    for (size_t from = 0; from <= window.size() && !matched; ++from) {
      if (from > 0 && from < window.size() && window[from].role != "user") continue;
      const std::vector<schema::Message> kept(window.begin() + static_cast<ptrdiff_t>(from), window.end());
      if (chatml(rag::build_messages("Be brief.", kept, q, given)) == prompt) {
        matched = true;
        history_left_out |= from > 0;
      }
    }
    EXPECT_TRUE(matched) << prompt;
    stored.push_back({.role = "user", .content = q});
    stored.push_back({.role = "assistant", .content = reply_text(events)});
    EXPECT_EQ(reply_text(events), repeat(" hello", 48));
  }
  EXPECT_TRUE(history_left_out);
  EXPECT_TRUE(passages_left_out);
  EXPECT_NE(service->stderr_text().find("Prompt fitted to the context: "), std::string::npos);
  EXPECT_EQ(conversation(cid).at("messages").as_array().size(), 16u);

  // A question that cannot fit even alone: the error says what to do, and the
  // question stays stored.
  const auto events = chat(chat_body(repeat("xq7z ", 200), cid));
  ASSERT_EQ(types(events), "start,error");
  const std::string error = text(events[1].at("error"));
  EXPECT_EQ(error.find("The prompt is too long for the model's context ("), 0u) << error;
  EXPECT_NE(error.find("Send a shorter question, or raise the context length in the settings"), std::string::npos)
      << error;
  EXPECT_EQ(conversation(cid).at("messages").as_array().size(), 17u);
  const auto after = types(chat(chat_body("And now?", cid)));
  EXPECT_EQ(after.substr(after.size() - 4), "done");
}

// In process: the route's own handler and stream, on the process's engine and
// database, so that the model can be released between the two.
const fs::path kDataDir = use_temp_data_dir("chat-route");

class ChatRouteInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::map<std::string, std::string> params;
    std::vector<http::verb> allowed;
    ASSERT_EQ(app.find(http::verb::post, "/api/chat", route, params, allowed), http::Router::Match::found);
    llm::engine().load_chat_model(kHelloId, models().hello, 2048);
  }

  db::ChatStore chats{db::get_sqlite()};
  index::SqliteVecIndex knowledge{db::get_sqlite(), HM_DEFAULT_SQLITE_VEC};
  kb::ZimArchives zims;
  const config::Config configuration = test::test_config();
  const api::Services services{configuration, config::get_paths(), chats, knowledge, llm::engine(),
                               download::download_manager(), zims};
  const http::Router app = create_app(services);
  const http::Route* route = nullptr;
};

TEST_F(ChatRouteInProcess, ModelReleasedWhileTheChatWaitsForTheEngineEndsInAnErrorEvent) {

  http::Request request;
  request.method = http::verb::post;
  request.path = "/api/chat";
  ASSERT_TRUE(route->validate_body(boost::json::parse(chat_body("Are you there?")), request.record).empty());
  // While the engine is busy, an unload joins the line, then the chat stores its
  // question and joins it behind the unload.
  std::optional<http::Reply> waiting;
  std::thread unloading;
  {
    const auto busy = llm::engine().take_turn();
    unloading = std::thread([] { llm::engine().unload(); });
    for (int polls = 0; llm::engine().waiting_for_turn() == 0; ++polls) {
      ASSERT_LT(polls, 100000) << "the unload never joined the line";
      std::this_thread::yield();
    }
    waiting.emplace(route->blocking(request));
  }
  unloading.join();  // the model is gone before the chat's turn
  ASSERT_TRUE(waiting->deferred);
  // Its client hears `start` before the chat waits.
  ASSERT_EQ(waiting->opening.size(), 1u);
  const auto start = waiting->opening[0];
  ASSERT_EQ(start.at("type"), "start");
  bool ready = false;
  waiting->deferred->wait([&] { ready = true; });
  ASSERT_TRUE(ready) << "the unload has given the engine back, so the turn should have come";
  auto reply = waiting->deferred->answer();
  waiting->deferred.reset();
  ASSERT_TRUE(reply.events);

  ::testing::internal::CaptureStderr();
  const auto error = reply.events->next().value_or(object{});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(boost::json::serialize(error), R"({"type":"error","error":"No chat model is loaded."})");
  EXPECT_NE(log.find("hollowmere_ai.api.chat: ERROR: Chat generation failed"), std::string::npos) << log;
  EXPECT_EQ(reply.events->next(), std::nullopt);

  const std::string cid(start.at("conversation_id").as_string());
  const auto conv = chats.get_conversation(cid);
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->updated_at, conv->created_at);
  EXPECT_EQ(conv->model_id, kHelloId);
  const auto msgs = chats.get_messages(cid);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].content, "Are you there?");
}

// The line is joined when the question is stored, not when the server gets round
// to the answer: questions stored one after the other are answered in that order
// even when their connections reach the wait in the opposite one.
TEST_F(ChatRouteInProcess, WaitingChatsAreServedInTheOrderTheirQuestionsWereStoredHoweverLateTheyWait) {
  auto settings = chats.get_settings();
  settings.max_tokens = 16;
  chats.save_settings(settings);

  constexpr int kChats = 12;
  std::vector<http::Reply> waiting;
  {
    const auto busy = llm::engine().take_turn();
    for (int i = 0; i < kChats; ++i) {
      http::Request request;
      request.method = http::verb::post;
      request.path = "/api/chat";
      ASSERT_TRUE(route->validate_body(boost::json::parse(chat_body("Question " + std::to_string(i))), request.record)
                      .empty());
      waiting.push_back(route->blocking(request));
      ASSERT_TRUE(waiting.back().deferred);
    }
  }
  // The last stored waits first, the first stored last.
  std::vector<std::atomic<bool>> ready(kChats);
  for (int i = kChats - 1; i >= 0; --i) waiting[i].deferred->wait([&ready, i] { ready[i] = true; });
  std::vector<int> served;
  std::vector<bool> done(kChats, false);
  for (int round = 0; round < kChats; ++round) {
    std::vector<int> turn;
    for (int i = 0; i < kChats; ++i) {
      if (ready[i] && !done[i]) turn.push_back(i);
    }
    ASSERT_EQ(turn.size(), 1u) << "one chat at a time has the engine";
    const int i = turn.front();
    auto reply = waiting[i].deferred->answer();
    waiting[i].deferred.reset();  // as the server does once the answer is made
    ASSERT_TRUE(reply.events);
    while (reply.events->next()) {
    }
    reply.events.reset();  // the turn goes to the next in line
    done[i] = true;
    served.push_back(i);
  }
  std::vector<int> stored(kChats);
  for (int i = 0; i < kChats; ++i) stored[i] = i;
  EXPECT_EQ(served, stored);
}

}  // namespace
}  // namespace hm::test
