// The model routes served in process over a temporary data directory, with
// generated GGUF files standing in for downloaded models.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "llm/engine.hpp"
#include "support/backend_process.hpp"
#include "support/files.hpp"
#include "support/in_process_app.hpp"
#include "testkit/gguf_fixture.hpp"

namespace hm::test {
namespace {

namespace fs = std::filesystem;

// The tests write fixtures under these names to make a model count as installed: a file called
// kQwenFile turns up in the answers as the id "qwen2.5-0.5b-instruct". File name and id are
// separate spellings, so a change to one needs a matching change to the other.
const char* const kQwenFile = "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf";
const char* const kGemmaFile = "gemma-2-2b-it-Q4_K_M.gguf";
const char* const kNomicFile = "nomic-embed-text-v1.5.Q4_K_M.gguf";

// GoogleTest builds a fresh fixture object for each test, so each one starts with its own data
// directory and its own app. Nothing installed, loaded or saved by one test is visible to the
// next.
class ModelRoutes : public ::testing::Test {
 protected:
  // The models folder is made first, so a test can drop files into it at once without relying on
  // the app to create it.
  void SetUp() override {
    fs::create_directories(models());
    app_ = std::make_unique<InProcessApp>(data());
  }

  fs::path data() const { return tmp_.path() / "data"; }
  fs::path models() const { return data() / "models"; }
  int port() const { return app_->port(); }

  HttpResponse get(const std::string& target) { return http_request(port(), "GET", target); }
  // The id is pasted into the JSON as it stands, so it must hold no quote or backslash.
  HttpResponse load(const std::string& id) {
    return http_request(port(), "POST", "/api/models/load", R"({"model_id":")" + id + R"("})");
  }
  HttpResponse remove(const std::string& id) { return http_request(port(), "DELETE", "/api/models/" + id); }

  // id -> its entry in the list answer.
  boost::json::object listed(const std::string& id) {
    // EXPECT is used here because ASSERT can only return from a void function. When the id is
    // missing, the empty object returned makes the caller's at() throw, which ends that test after
    // the failure has been recorded.
    auto r = get("/api/models");
    EXPECT_EQ(r.status, 200);
    // Kept in a local so that the elements the loop refers to stay alive until the entry has been
    // copied out.
    const auto list = r.json();
    for (const auto& m : list.as_array()) {
      if (m.at("id") == id.c_str()) return m.as_object();
    }
    ADD_FAILURE() << id << " not listed";
    return {};
  }
  std::vector<std::string> active_ids() {
    std::vector<std::string> out;
    const auto list = get("/api/models").json();
    for (const auto& m : list.as_array()) {
      if (m.at("active").as_bool()) out.emplace_back(m.at("id").as_string());
    }
    return out;
  }
  size_t count_in_log(const std::string& text) const {
    const std::string log = app_->log_text();
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa". Callers pass a distinctive piece of a log line and compare the exact
    // number.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // Declared before app_, so it is destroyed after it: the app shuts down while its data directory
  // still exists.
  TempDir tmp_;
  std::unique_ptr<InProcessApp> app_;
};

TEST_F(ModelRoutes, ListShowsTheWholeCatalogUninstalled) {
  // A partial download does not count as installed.
  std::ofstream(models() / (std::string(kQwenFile) + ".part")) << "partial";
  const auto r = get("/api/models");
  ASSERT_EQ(r.status, 200);
  const auto list = r.json().as_array();
  // The exact size and the last id pin the catalog's extent and order. A new catalog entry has to
  // be reflected here.
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list.back().at("id"), "nomic-embed-text-v1.5");
  for (const auto& m : list) {
    EXPECT_EQ(m.at("installed"), false);
    EXPECT_EQ(m.at("active"), false);
    // The key must be present with a null value. If it were left out, at() would throw.
    EXPECT_TRUE(m.at("on_disk_bytes").is_null());
  }
  // Compared as raw text, which also pins the key order and the number format that a comparison of
  // parsed values would miss. An entry holds no nested object, so the first '}' closes the first
  // entry, and the + 1 keeps that brace in the substring.
  EXPECT_EQ(r.body.substr(0, r.body.find('}') + 1),
            R"([{"id":"qwen2.5-0.5b-instruct","name":"Qwen2.5 0.5B Instruct",)"
            R"("description":"Tiny and fast. Good for low-end machines and quick tests.","type":"chat",)"
            R"("parameters":"0.5B","quantization":"Q4_K_M","size_bytes":400000000,"context_length":32768,)"
            R"("repo":"tallowmark/Qwen2.5-0.5B-Instruct-GGUF","filename":"Qwen2.5-0.5B-Instruct-Q4_K_M.gguf",)"
            R"("license":"Apache-2.0","recommended":false,"installed":false,"active":false,"on_disk_bytes":null})");
}

TEST_F(ModelRoutes, LoadSwitchAndDeleteTheActiveModel) {
  ChatModelOptions o;
  o.winner = kHelloPiece;
  // Both models are installed from the start, so the later switch and delete can show that each
  // touches only the model it names.
  write_chat_model(models() / kQwenFile, o);
  write_chat_model(models() / kGemmaFile, o);

  auto qwen = listed("qwen2.5-0.5b-instruct");
  EXPECT_EQ(qwen.at("installed"), true);
  // The expected size comes from the generated file itself, not from the catalog's size_bytes,
  // which is 400000000 for this model.
  EXPECT_EQ(qwen.at("on_disk_bytes").as_int64(), static_cast<int64_t>(fs::file_size(models() / kQwenFile)));

  // Default settings: context 4096, below the model's 32768.
  auto r = load("qwen2.5-0.5b-instruct");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("id"), "qwen2.5-0.5b-instruct");
  EXPECT_EQ(r.json().at("active"), true);
  EXPECT_EQ(r.json().at("installed"), true);
  // The log line is where the chosen context size can be seen from outside: the smaller of 4096
  // and 32768. The count of one also proves that a single request loads once.
  EXPECT_EQ(count_in_log("hollowmere_ai.llm.engine: INFO: Loading chat model qwen2.5-0.5b-instruct (n_ctx=4096)"), 1u);
  EXPECT_EQ(get("/api/health").json().at("active_model"), "qwen2.5-0.5b-instruct");

  // A larger setting is capped by the model's own context (8192).
  ASSERT_EQ(http_request(port(), "PUT", "/api/settings", R"({"context_length":16384})").status, 200);
  ASSERT_EQ(load("gemma-2-2b-it").status, 200);
  EXPECT_EQ(count_in_log("Loading chat model gemma-2-2b-it (n_ctx=8192)"), 1u);
  // Comparing the whole list shows that the switch also cleared the flag of the model loaded
  // before.
  EXPECT_EQ(active_ids(), std::vector<std::string>{"gemma-2-2b-it"});

  // Loading the resident model again reloads nothing.
  ASSERT_EQ(load("gemma-2-2b-it").status, 200);
  // The text stops before n_ctx on purpose, so a second load would be counted whatever context
  // size it used.
  EXPECT_EQ(count_in_log("Loading chat model gemma-2-2b-it"), 1u);

  r = remove("gemma-2-2b-it");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"deleted":"gemma-2-2b-it"})");
  // Deleting the active model has two effects, checked apart: its file goes, and the engine lets
  // go of it, as both the list and the health answer report. The other model's file must stay.
  EXPECT_FALSE(fs::exists(models() / kGemmaFile));
  EXPECT_TRUE(active_ids().empty());
  EXPECT_TRUE(get("/api/health").json().at("active_model").is_null());
  EXPECT_EQ(listed("gemma-2-2b-it").at("installed"), false);
  EXPECT_TRUE(fs::exists(models() / kQwenFile));
}

// Each failure answers as its kind: what the catalog does not know is not found, a
// model not downloaded is a conflict, and a file the system will not remove (a
// folder with something inside, in the model file's place) is internal: 500 with
// the generic detail, its reason and trace in the log only.
TEST_F(ModelRoutes, Refusals) {
  fs::create_directories(models() / kGemmaFile / "inside");
  struct Case {
    std::string method, target, body;
    int status;
    std::string response;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/models/load", R"({"model_id":"no-such-model"})", 404, R"({"detail":"Unknown model id"})"},
      {"POST", "/api/models/load", R"({"model_id":"Gemma-2-2b-it"})", 404, R"({"detail":"Unknown model id"})"},
      {"POST", "/api/models/download", R"({"model_id":"no-such-model"})", 404, R"({"detail":"Unknown model id"})"},
      {"GET", "/api/models/download/no-such-model/stream", "", 404, R"({"detail":"Unknown model id"})"},
      {"POST", "/api/models/load", R"({"model_id":"qwen2.5-3b-instruct"})", 409,
       R"({"detail":"Model is not downloaded"})"},
      {"DELETE", "/api/models/no-such-model", "", 404, R"({"detail":"Unknown model id"})"},
      {"DELETE", "/api/models/Gemma-2-2b-it", "", 404, R"({"detail":"Unknown model id"})"},
      // Nothing installed: still answered as deleted.
      {"DELETE", "/api/models/llama-3.2-3b-instruct", "", 200, R"({"deleted":"llama-3.2-3b-instruct"})"},
      {"DELETE", "/api/models/gemma-2-2b-it", "", 500, R"({"detail":"Internal Server Error"})"},
  };
  for (const auto& c : cases) {
    const auto r = http_request(port(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.response) << c.method << " " << c.target << " " << c.body;
  }
  for (const char* body : {"{}", R"({"model_id":5})", "[]"}) {
    EXPECT_EQ(http_request(port(), "POST", "/api/models/load", body).status, 422) << body;
  }
  const std::string log = app_->log_text();
  EXPECT_NE(log.find("hollowmere_ai.http: ERROR: Exception in DELETE /api/models/gemma-2-2b-it\nException: "),
            std::string::npos)
      << log;
  EXPECT_EQ(count_in_log("hollowmere_ai.http: WARNING"), 0u) << log;
}

TEST_F(ModelRoutes, DamagedFileAnswers500AndTheServiceCarriesOn) {
  ChatModelOptions o;
  o.winner = kHelloPiece;
  write_chat_model(models() / kQwenFile, o);
  // A good model has to be resident first. Otherwise the empty active_model further down would
  // prove nothing about its release.
  ASSERT_EQ(load("qwen2.5-0.5b-instruct").status, 200);

  // A damaged file of another model: the resident one was released first.
  std::ofstream(models() / kGemmaFile) << "GGUF but not really";
  EXPECT_EQ(load("gemma-2-2b-it").status, 500);
  EXPECT_TRUE(get("/api/health").json().at("active_model").is_null());
  EXPECT_TRUE(active_ids().empty());

  // The failed id can be loaded again once its file is good.
  write_chat_model(models() / kGemmaFile, o);
  EXPECT_EQ(load("gemma-2-2b-it").status, 200);
  EXPECT_EQ(active_ids(), std::vector<std::string>{"gemma-2-2b-it"});
}

// A file that is no usable model is a damaged file: answered 500 with what is
// wrong with it (it used to be "Internal Server Error" alone), logged as a warning
// without a trace, and the service carries on with no model resident. Each file
// is one of the ways a model file goes bad: renamed junk, a download cut short, a
// folder in its place, values that would abort llama.cpp.
TEST_F(ModelRoutes, DamagedFilesAnswerWhatIsWrongWithThem) {
  ChatModelOptions o;
  o.winner = kHelloPiece;
  const fs::path good = tmp_.path() / "good.gguf";
  write_chat_model(good, o);
  const std::string bytes = read_file(good);
  const fs::path file = models() / kGemmaFile;
  const std::string name = file.string();

  struct Case {
    std::string what;
    std::function<void()> make;
    std::string detail;  // exact, or its beginning when `prefix`
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"bad magic", [&] { write_file(file, "GGUX" + bytes.substr(4)); }, "Not a valid GGUF model file: " + name},
      {"cut in its header", [&] { write_file(file, bytes.substr(0, 64)); }, "Not a valid GGUF model file: " + name},
      {"cut in its tensor data", [&] { write_file(file, bytes.substr(0, bytes.size() / 2)); },
       "Failed to load model from " + name + ": ", true},
      {"no layers",
       [&] {
         ChatModelOptions none = o;
         none.n_layer = 0;
         write_chat_model(file, none);
       },
       "Unusable GGUF model file " + name + ": block count out of range"},
      {"a folder in its place", [&] { fs::create_directory(file); }, "Model file not found: " + name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file);
    c.make();
    const size_t warnings = count_in_log("hollowmere_ai.http: WARNING: ");
    const auto r = load("gemma-2-2b-it");
    EXPECT_EQ(r.status, 500);
    const std::string detail(r.json().at("detail").as_string());
    if (c.prefix) {
      EXPECT_TRUE(detail.starts_with(c.detail) && detail.size() > c.detail.size()) << detail;
    } else {
      EXPECT_EQ(detail, c.detail);
    }
    EXPECT_EQ(count_in_log("hollowmere_ai.http: WARNING: "), warnings + 1);
    EXPECT_GE(count_in_log("hollowmere_ai.http: WARNING: " + detail + " in POST /api/models/load\n"), 1u);
    EXPECT_EQ(get("/api/health").status, 200);
    EXPECT_TRUE(active_ids().empty());
  }
  EXPECT_EQ(count_in_log("Exception in POST /api/models/load"), 0u) << "logged as a fault of the service";

  fs::remove_all(file);
  fs::copy_file(good, file);
  EXPECT_EQ(load("gemma-2-2b-it").status, 200);
}

TEST_F(ModelRoutes, EmbeddingEntryLoadsLikeAChatModel) {
  write_embedding_model(models() / kNomicFile);
  const auto r = load("nomic-embed-text-v1.5");
  ASSERT_EQ(r.status, 200) << r.body;
  // An embedding model goes through the same load route and takes the same active mark as a chat
  // model, and deleting it clears that mark again.
  EXPECT_EQ(r.json().at("type"), "embedding");
  EXPECT_EQ(r.json().at("active"), true);
  EXPECT_EQ(remove("nomic-embed-text-v1.5").status, 200);
  EXPECT_FALSE(fs::exists(models() / kNomicFile));
  EXPECT_TRUE(active_ids().empty());
}

// A reply being generated holds the engine, so a delete of the active model and a
// load of another one both wait for it, in a known order.
TEST_F(ModelRoutes, DeleteNeverReleasesAModelLoadedAfterItsCheck) {
  ChatModelOptions o;
  o.winner = kHelloPiece;
  write_chat_model(models() / kGemmaFile, o);
  // The engine is used directly to hold a reply open and to read the active id without another
  // request.
  auto& engine = app_->services().engine;
  // Which waiting request gets the engine first is left open, so the race is run several times.
  // The delete removes the Qwen file, which is why each round writes it again.
  for (int round = 0; round < 4; ++round) {
    write_chat_model(models() / kQwenFile, o);
    ASSERT_EQ(load("qwen2.5-0.5b-instruct").status, 200);
    ASSERT_EQ(engine.active_model_id(), "qwen2.5-0.5b-instruct");

    auto reply = engine.stream_chat({{"user", "hi"}}, schema::Settings{});
    ASSERT_TRUE(reply.next());  // the reply now holds the engine
    // The load asks first, then the delete; each waits for the engine. Whichever
    // runs first, the model loaded last must stay resident.
    std::thread loader([this] { EXPECT_EQ(load("gemma-2-2b-it").status, 200); });
    // The pauses give each request time to reach its wait before the next step. They set the order
    // of asking, not the order of running.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::thread deleter([this] { EXPECT_EQ(remove("qwen2.5-0.5b-instruct").status, 200); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    { auto done = std::move(reply); }  // ends the generation: the engine is free
    loader.join();
    deleter.join();
    // Load first: the delete then finds Gemma active and removes only the Qwen file. Delete first:
    // Qwen is released, then Gemma is loaded. Both orders must end with Gemma resident and the
    // Qwen file gone.
    EXPECT_EQ(engine.active_model_id(), "gemma-2-2b-it") << "round " << round;
    EXPECT_FALSE(fs::exists(models() / kQwenFile));
  }
}

}  // namespace
}  // namespace hm::test
